// The bridge's GTK file panels and clipboard.
#include <gtk/gtk.h>

#include "bridge/ObjCBridge.h"

namespace ObjCBridge {

namespace {

// The panels run their own modal loop on the main thread; they stay above the launcher window.
bool runChooser(GtkFileChooserAction action, std::string& path, const std::string& startFolder,
                const std::vector<std::string>& fileTypes, bool applyTypes) {
    GtkWindow* parent = nullptr;
    for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
        // The active window becomes the panel's parent; with none active the panel opens without
        // one.
        if (gtk_window_is_active(GTK_WINDOW(l->data))) parent = GTK_WINDOW(l->data);
    }
    const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    if (applyTypes && !fileTypes.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        // Types come without a dot: "txt" becomes the pattern "*.txt". The chooser takes over the
        // filter's floating reference, so nothing is released here.
        for (const auto& type : fileTypes) gtk_file_filter_add_pattern(filter, ("*." + type).c_str());
        gtk_file_chooser_set_filter(chooser, filter);
    }
    if (!startFolder.empty()) {
        // The save panel reads startFolder as a URI, the other panels as a plain file system path.
        if (save) {
            gtk_file_chooser_set_current_folder_uri(chooser, startFolder.c_str());
        } else {
            gtk_file_chooser_set_current_folder(chooser, startFolder.c_str());
        }
    }
    // Blocks in a nested main loop until the panel is answered. Closing the window gives another
    // response code and so counts as not confirmed.
    const bool confirmed = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
    if (confirmed) {
        if (gchar* chosen = gtk_file_chooser_get_filename(chooser)) {
            // GTK hands over the string, so it is copied into path and then freed.
            path = chosen;
            g_free(chosen);
        }
    }
    // gtk_dialog_run leaves the dialog alive, and the file name has to be read before this.
    gtk_widget_destroy(dialog);
    if (parent) gtk_window_present(parent);
    return confirmed;
}

}  // namespace

bool SaveFileDialog(std::string& path, const std::string& startFolder, const std::vector<std::string>& fileTypes) {
    return runChooser(GTK_FILE_CHOOSER_ACTION_SAVE, path, startFolder, fileTypes, true);
}

bool OpenFileDialog(std::string& path, const std::string& startFolder, const std::vector<std::string>& fileTypes,
                    bool chooseFolders) {
    // The patterns describe file names, so they are left out when folders are chosen.
    return runChooser(chooseFolders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, path,
                      startFolder, fileTypes, !chooseFolders);
}

bool OpenFolderDialog(std::string& path, const std::string& startFolder) {
    return OpenFileDialog(path, startFolder, {}, true);
}

bool CopyStringToClipboard(const std::string& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_clear(clipboard);
    // The length is in bytes. GTK keeps its own copy, so text need not outlive the call.
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    return true;
}

}  // namespace ObjCBridge
