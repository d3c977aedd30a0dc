// Message boxes as GTK message dialogs.
#include "gtk/GtkMessagePresenter.h"

#include <algorithm>
#include <string>

#include "platform/LauncherView.h"

namespace qavra::launcher {

namespace {

GtkMessageType messageType(const std::string& kind) {
    if (kind == "error" || kind == "willquit" || kind == "willquitmessage") return GTK_MESSAGE_ERROR;
    if (kind == "lowmemory") return GTK_MESSAGE_WARNING;
    if (kind == "ok") return GTK_MESSAGE_INFO;
    return GTK_MESSAGE_QUESTION;
}

// How far a box stays inside each side of the launcher window.
constexpr int kBoxInset = 40;

// The message area holds the primary label, then the secondary one (the body).
GtkWidget* bodyOf(GtkMessageDialog* dialog) {
    GtkWidget* area = gtk_message_dialog_get_message_area(dialog);
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    GList* second = g_list_nth(children, 1);
    GtkWidget* body = second ? GTK_WIDGET(second->data) : nullptr;
    g_list_free(children);
    return body;
}

void styleBody(GtkWidget* body) {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "label { font-family: Helvetica; font-size: 20pt; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(body), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

// Korean is read in words, as the web's keep-all has it: a line may end between two words, never
// between the syllables of one (UAX #14 would break there). Words of other scripts keep their
// breaks, so Japanese and Chinese still wrap between characters.
void keepHangulWordsWhole(GtkLabel* label) {
    const char* text = gtk_label_get_text(label);
    PangoAttrList* attributes = pango_attr_list_new();
    const char* word = nullptr;
    bool hangul = false;
    for (const char* p = text;; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (c != 0 && !g_unichar_isspace(c)) {
            if (!word) word = p;
            hangul = hangul || g_unichar_get_script(c) == G_UNICODE_SCRIPT_HANGUL;
            continue;
        }
        if (word && hangul) {
            PangoAttribute* whole = pango_attr_allow_breaks_new(FALSE);
            whole->start_index = static_cast<guint>(word - text);
            whole->end_index = static_cast<guint>(p - text);
            pango_attr_list_insert(attributes, whole);
        }
        word = nullptr;
        hangul = false;
        if (c == 0) break;
    }
    gtk_label_set_attributes(label, attributes);
    pango_attr_list_unref(attributes);
}

// The body wraps so the whole box is `width` wide: at 20 points the platform's own limit of
// characters per line makes boxes wider than the launcher window.
void wrapBodyTo(GtkWidget* dialog, GtkWidget* body, int width) {
    gtk_label_set_line_wrap(GTK_LABEL(body), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(body), PANGO_WRAP_WORD_CHAR);
    // The natural width is then the size request alone.
    gtk_label_set_max_width_chars(GTK_LABEL(body), 1);
    gtk_widget_set_size_request(body, 1, -1);
    int minimum = 0, boxNatural = 0, bodyNatural = 0;
    gtk_widget_get_preferred_width(dialog, &minimum, &boxNatural);
    gtk_widget_get_preferred_width(body, &minimum, &bodyNatural);
    gtk_widget_set_size_request(body, std::max(width - (boxNatural - bodyNatural), 1), -1);
}

}  // namespace

int GtkMessagePresenter::show(const MessageBoxRequest& request) {
    GtkWidget* dialog = gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, messageType(request.kind), GTK_BUTTONS_NONE,
                                               "%s", request.title.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request.text.c_str());
    if (parent_) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    const int count = request.buttons.empty() ? 1 : static_cast<int>(request.buttons.size());
    if (request.buttons.empty()) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", 0);
    } else {
        for (int i = 0; i < count; ++i) gtk_dialog_add_button(GTK_DIALOG(dialog), request.buttons[i].c_str(), i);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    if (GtkWidget* body = bodyOf(GTK_MESSAGE_DIALOG(dialog))) {
        styleBody(body);
        keepHangulWordsWhole(GTK_LABEL(body));
        const int parentWidth = parent_ && gtk_widget_get_realized(GTK_WIDGET(parent_))
                                    ? gtk_widget_get_allocated_width(GTK_WIDGET(parent_))
                                    : kWindowWidth;
        wrapBodyTo(dialog, body, parentWidth - 2 * kBoxInset);
    }
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    const int index = (response >= 0 && response < count) ? response : count - 1;
    return kAlertFirstButtonReturn + index;
}

}  // namespace qavra::launcher
