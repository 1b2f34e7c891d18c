// The simulated Mac's attached disk images: what `hdiutil info -plist` lists and `hdiutil detach`
// ejects, kept in <root>/disk-images.json and edited with `macsimctl image`.
//
//   {"images": [{"imagePath": "/Users/u/Downloads/Kelvane.dmg", "writeable": false,
//                "mountPoints": ["<root>/Volumes/Kelvane"], "device": "disk4"}],
//    "binary": false,           // `hdiutil info -plist` answers a binary property list
//    "infoFailure": null,       // a text: `hdiutil info` fails with it
//    "detachFailures": 0,       // how many of the next detaches fail ...
//    "detachError": "..."}      // ... and with what text
//
// A mounted image is a folder under <root>/Volumes (a Mac's /Volumes). Attaching copies a bundle in
// and, like an installer image, adds an "Applications" link to the root's /Applications; detaching
// removes the entry and the folder. The file is read strictly (a wrong kind or an unknown key makes
// it unreadable) and changed under a lock, so tools and tests in several processes see whole states.
//
// Every call of `hdiutil` is appended to <root>/var/log/hdiutil.log, one JSON array of its
// arguments per line.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace standin {

struct AttachedImage {
  std::string imagePath;
  bool writeable = false;
  std::vector<std::string> mountPoints;
  std::string device;  // "disk4"

  bool operator==(const AttachedImage&) const = default;
};

struct DiskImages {
  std::vector<AttachedImage> images;
  bool binary = false;
  std::optional<std::string> infoFailure;
  std::uint32_t detachFailures = 0;
  std::string detachError = "hdiutil: couldn't unmount \"disk\" - Resource busy";
};

std::filesystem::path diskImagesFile(const std::filesystem::path& root);
std::filesystem::path volumesDir(const std::filesystem::path& root);
std::filesystem::path hdiutilLog(const std::filesystem::path& root);

// The images of `root`; none attached when the file is missing. Error: the file cannot be read or
// is not of the form above.
std::expected<DiskImages, std::string> loadDiskImages(const std::filesystem::path& root);

// Loads, lets `change` edit, and saves, all under the root's lock. An error of `change` leaves
// the file as it was and is handed back.
std::expected<void, std::string> updateDiskImages(const std::filesystem::path& root,
                                                  const std::function<std::expected<void, std::string>(DiskImages&)>& change);

// What `hdiutil info -plist` prints for `state`: a dictionary whose "images" array holds, per
// image, "image-path", "writeable", "image-type" and "system-entities" (the whole disk without a
// mount point, then one entry per mount point), as an XML or a binary property list.
std::expected<std::string, std::string> infoPlist(const DiskImages& state);

struct AttachOptions {
  std::string imagePath;                   // as hdiutil will list it
  std::string volumeName;                  // folder name under Volumes ("Kelvane"; " 1", " 2"... when taken)
  bool writeable = false;
  std::optional<std::filesystem::path> app;  // a bundle copied in, next to an "Applications" link
};

// Mounts a new image: makes the folder under Volumes, fills it, records the image. Its mount point.
std::expected<std::filesystem::path, std::string> attachImage(const std::filesystem::path& root,
                                                              const AttachOptions& options);

// Ejects the image mounted at `mountPoint`: removes its record and its folder under Volumes. With
// `scripted`, a pending scripted failure is used up instead (and its text is the error). Errors:
// the scripted text, "hdiutil: detach failed - No such file or directory" for a mount point no image
// has.
std::expected<void, std::string> detachImage(const std::filesystem::path& root, const std::string& mountPoint,
                                             bool scripted);

}  // namespace standin
