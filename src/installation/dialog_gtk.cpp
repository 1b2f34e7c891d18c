// The guide as a GTK message dialog. It is shown before the shell exists, so GTK is brought up here;
// the shell never runs afterwards in this process (the start-up ends once the guide is answered).
#include <gtk/gtk.h>

#include "installation/launch.h"
#include "store/log.h"

namespace installation {

namespace {

constexpr std::string_view kTarget = "kelvane_lib::installation";
constexpr int kFirst = 1;
constexpr int kSecond = 2;

class GuideDialog final : public Dialog {
 public:
  std::optional<std::string> ask(const GuideText& text) override {
    if (!gtk_init_check(nullptr, nullptr)) {
      klog::warn(kTarget, "installation: cannot show the guide: no display");
      return std::nullopt;
    }
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", text.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), text.title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_add_button(GTK_DIALOG(dialog), text.first.c_str(), kFirst);
    gtk_dialog_add_button(GTK_DIALOG(dialog), text.second.c_str(), kSecond);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kFirst);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Let the window go away before the process moves on (or ends).
    while (gtk_events_pending()) gtk_main_iteration();
    if (response == kFirst) return text.first;
    if (response == kSecond) return text.second;
    return std::nullopt;
  }
};

}  // namespace

Dialog& gtk_dialog() {
  static GuideDialog dialog;
  return dialog;
}

}  // namespace installation
