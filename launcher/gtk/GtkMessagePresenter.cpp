#include "GtkMessagePresenter.h"

#include <string>

namespace qavra::launcher {

namespace {

GtkMessageType messageType(const std::string& kind) {
    if (kind == "error" || kind == "willquit" || kind == "willquitmessage") return GTK_MESSAGE_ERROR;
    if (kind == "lowmemory") return GTK_MESSAGE_WARNING;
    if (kind == "ok") return GTK_MESSAGE_INFO;
    return GTK_MESSAGE_QUESTION;
}

void styleBody(GtkMessageDialog* dialog) {
    GtkWidget* area = gtk_message_dialog_get_message_area(dialog);
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    // The message area holds the primary label, then the secondary one (the body).
    if (GList* second = g_list_nth(children, 1)) {
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "label { font-family: Helvetica; font-size: 20pt; }", -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(second->data)), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }
    g_list_free(children);
}

}  // namespace

int GtkMessagePresenter::show(const MessageBoxRequest& request) {
    GtkWidget* dialog = gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, messageType(request.kind), GTK_BUTTONS_NONE,
                                               "%s", request.title.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request.text.c_str());
    styleBody(GTK_MESSAGE_DIALOG(dialog));
    const int count = request.buttons.empty() ? 1 : static_cast<int>(request.buttons.size());
    if (request.buttons.empty()) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", 0);
    } else {
        for (int i = 0; i < count; ++i) gtk_dialog_add_button(GTK_DIALOG(dialog), request.buttons[i].c_str(), i);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    const int index = (response >= 0 && response < count) ? response : count - 1;
    return kAlertFirstButtonReturn + index;
}

}  // namespace qavra::launcher
