#pragma once
#include <gtk/gtk.h>

#include "platform/MessageBox.h"

namespace qavra::launcher {

// Message boxes as GtkMessageDialog run with gtk_dialog_run (callers go through the modal gate).
// The title is the primary text, the body the secondary text in Helvetica 20, wrapped so the box
// is narrower than the launcher window; a box with a parent is its transient, centred on it.
// Closing a box without a button counts as its last button. Main thread.
class GtkMessagePresenter : public MessagePresenter {
public:
    explicit GtkMessagePresenter(GtkWindow* parent) : parent_(parent) {}
    int show(const MessageBoxRequest& request) override;

private:
    GtkWindow* parent_;
};

}  // namespace qavra::launcher
