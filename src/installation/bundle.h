// The installer's view of copies of this program and of attached disk images: the path rules
// (a path lying in a folder, a translocated path), the enclosing bundle of an executable, a copy
// checked from its Info.plist, the designated requirement and signature check through `codesign`,
// and the attached images as `hdiutil info -plist` lists them.
//
// Pure functions or single tool runs (installation/command.h); any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installation {

// A checked copy of this program.
struct Bundle {
  std::filesystem::path path;  // canonical path of the ".app" folder
  std::string shortVersion;    // CFBundleShortVersionString
  std::string version;         // CFBundleVersion
};

// One attached disk image.
struct DiskImage {
  std::filesystem::path imagePath;
  bool writeable = false;
  std::vector<std::filesystem::path> mountPoints;  // in the listed order
};

// Whether `folder`'s components are the first components of `path` (component by component, so
// "/Volumes/Kelvane 2/x" does not lie in "/Volumes/Kelvane").
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder);

// Whether one of the path's components is exactly "AppTranslocation".
bool is_translocated(const std::filesystem::path& path);

// The "<Name>.app" folder of an executable in its "Contents/MacOS" (names exact), unchanged.
std::optional<std::filesystem::path> app_bundle(const std::filesystem::path& executable);

// The copy at `folder` when it is this program's (identifier "in.kelvane.desktop", an executable
// file named by CFBundleExecutable inside the bundle, both version strings); none otherwise.
std::optional<Bundle> read_bundle(const std::filesystem::path& folder);

// The requirement from what `codesign -d -r-` printed: the first line, less any leading "# ",
// that begins with "designated => "; none when there is none or it is blank.
std::optional<std::string> requirement_from_output(std::string_view out, std::string_view err);

// `codesign -d -r-` of the bundle, read as above; none when the command fails.
std::optional<std::string> designated_requirement(const std::filesystem::path& bundle);

// Whether `codesign --verify --deep --strict -R=<requirement>` accepts the bundle.
bool signature_matches(const std::filesystem::path& bundle, const std::string& requirement);

// The images listed by `hdiutil info -plist` output (XML or binary property list); elements of
// another shape are passed over. An error when the bytes are no property list or hold no images array.
std::expected<std::vector<DiskImage>, std::string> images_from_plist(const std::string& bytes);

// `hdiutil info -plist`, read as above; the command's error text when it fails.
std::expected<std::vector<DiskImage>, std::string> read_images();

// "/Applications", then "$HOME/Applications" when HOME is set (Mac paths).
std::vector<std::filesystem::path> applications_roots();

// Whether `path` is not translocated and lies in one of `folders` once that folder is canonical.
bool installed_location(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders);

// The installed copy for `running`: in each of `roots` in turn, the copy named like the running
// bundle, then "Kelvane.app", then every other ".app" entry in path order; the first that reads as
// this program, is not the running copy, lies in its canonical folder untranslocated and whose
// signature satisfies `requirement`. Its canonical path, or none.
std::optional<std::filesystem::path> find_installed(const Bundle& running, const std::string& requirement,
                                                    const std::vector<std::filesystem::path>& roots);

// Whether `image` is the read-only installer image of exactly the running version: one mount point
// right under /Volumes holding only "Kelvane.app" and the "Applications" link (hidden entries
// aside), the same versions, not the image the program runs from, and a signature that satisfies
// `requirement`.
bool matching_installer(const DiskImage& image, const Bundle& running, const std::string& requirement);

}  // namespace installation
