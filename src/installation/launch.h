// A start from the wrong place: from the read-only installer image under /Volumes, or from a
// translocated copy. The start-up decision hands over to the installed copy (`open -n -a`, with the
// program's own links) or shows the guide dialog, and tells start-up to end.
//
// Everything here runs on the main thread before the shell, its log files or any other thread
// exists; the guide dialog blocks that thread until the user answers.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace installation {

// The guide's texts and the folder its first button shows.
struct GuideText {
  std::string title;
  std::string message;
  std::string first;   // the button that shows the folder
  std::string second;  // "Quit"
};

// The guide without an installed copy, and the one after the installed copy failed to open.
GuideText finish_installing_guide();
GuideText open_from_applications_guide();

// A native message dialog of the informational kind with two buttons, shown synchronously.
class Dialog {
 public:
  virtual ~Dialog() = default;
  // The label of the button the user chose; none when the dialog was closed otherwise or could not
  // be shown.
  virtual std::optional<std::string> ask(const GuideText& text) = 0;
};

// A GTK message dialog; GTK is brought up on first use. Without a display it shows nothing, logs
// why, and answers none.
Dialog& gtk_dialog();

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts a new instance of the application at `app`, handing it the program's links among `args`.
  virtual std::expected<void, std::string> open(const std::filesystem::path& app, const std::vector<std::string>& args) = 0;
  // Shows the guide: with `installed`, the one for a copy that failed to open.
  virtual void guide(const std::filesystem::path& installation_folder,
                     const std::optional<std::filesystem::path>& installed) = 0;
};

// `/usr/bin/open` and the dialog.
class NativeLauncher final : public Launcher {
 public:
  explicit NativeLauncher(Dialog& dialog) : dialog_(dialog) {}
  std::expected<void, std::string> open(const std::filesystem::path& app, const std::vector<std::string>& args) override;
  void guide(const std::filesystem::path& installation_folder,
             const std::optional<std::filesystem::path>& installed) override;

 private:
  Dialog& dialog_;
};

// The arguments an installed copy is handed: those that parse as absolute URLs with the scheme
// "kelvane" (in any letter case), unchanged and in their order.
std::vector<std::string> forwarded_links(const std::vector<std::string>& args);

// Whether `bytes` are valid UTF-8.
bool valid_utf8(std::string_view bytes);

// The start-up decision for the running executable `executable` (none: unknown) started with the
// arguments `args` (those after the program name, as raw bytes). True when start-up must end.
// A start from an Applications folder, or from anywhere outside /Volumes that is not translocated,
// answers false without running any command.
bool handle_installer_launch(const std::optional<std::filesystem::path>& executable,
                             const std::vector<std::string>& args, Launcher& launcher);

}  // namespace installation
