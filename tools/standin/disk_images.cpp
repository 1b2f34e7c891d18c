/*
 * Turns the JSON record of attached images into DiskImages values and back, and keeps that record
 * in step with the folders that stand for mounted volumes. Changes pass through updateDiskImages,
 * which takes the lock, loads, runs a callback and saves; attachImage and detachImage do their
 * folder work inside that callback, so folder and record change under one lock. Loading takes no
 * lock of its own. infoPlist touches no files: it builds the property list from a state the caller
 * has already loaded.
 */
#include "standin/disk_images.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include <plist/plist.h>

#include "platform/json.h"
#include "platform/macsim/file_util.h"

namespace standin {

namespace {

namespace fs = std::filesystem;

// A plist_t is a plain pointer to void, hence the cast and the unique_ptr of void. Freeing a node
// frees everything below it, so one owner at the top is enough for a tree.
struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// A file of its own, so the lock can be taken on a fresh root that has no disk-images.json yet.
fs::path lockFile(const fs::path& root) { return root / ".disk-images.lock"; }

// Stops at the first problem and returns its text; loadDiskImages puts the file's path in front.
// Absent top-level keys are accepted and get the defaults, so an empty object decodes to no
// images.
std::expected<DiskImages, std::string> decode(const std::string& text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("not a JSON object"));
  static const std::set<std::string> kKeys = {"images", "binary", "infoFailure", "detachFailures", "detachError"};
  for (const auto& [key, _] : doc->items())
    if (!kKeys.contains(key)) return std::unexpected("unknown key " + key);
  DiskImages out;
  if (doc->contains("images")) {
    auto images = json::field::get_array(*doc, "images");
    if (!images) return std::unexpected(images.error());
    for (const auto& item : **images) {
      if (!item.is_object()) return std::unexpected(std::string("an image that is not an object"));
      AttachedImage image;
      auto path = json::field::get_string(item, "imagePath");
      auto writeable = json::field::get_bool(item, "writeable");
      auto mounts = json::field::get_string_array(item, "mountPoints");
      auto device = json::field::optional_string(item, "device");
      if (!path) return std::unexpected(path.error());
      if (!writeable) return std::unexpected(writeable.error());
      if (!mounts) return std::unexpected(mounts.error());
      if (!device) return std::unexpected(device.error());
      // An image without a device is listed as plain "disk", which attachImage counts as number 0
      // when it picks the next device.
      out.images.push_back({*path, *writeable, *mounts, device->value_or("disk")});
    }
  }
  auto binary = json::field::optional_bool(*doc, "binary");
  auto infoFailure = json::field::optional_string(*doc, "infoFailure", true);
  auto failures = json::field::optional_u64(*doc, "detachFailures");
  auto detachError = json::field::optional_string(*doc, "detachError");
  if (!binary) return std::unexpected(binary.error());
  if (!infoFailure) return std::unexpected(infoFailure.error());
  if (!failures) return std::unexpected(failures.error());
  if (!detachError) return std::unexpected(detachError.error());
  // Checked before the cast below, so narrowing to 32 bits cannot change the number: 1000 is
  // accepted, 1001 is refused.
  if (failures->value_or(0) > 1000) return std::unexpected(std::string("detachFailures out of range"));
  out.binary = binary->value_or(false);
  out.infoFailure = *infoFailure;
  out.detachFailures = static_cast<std::uint32_t>(failures->value_or(0));
  // Assigned only when given; otherwise the busy text set in the struct stays.
  if (*detachError) out.detachError = **detachError;
  return out;
}

// Must write the keys that decode accepts: a key added here but not to kKeys would make the next
// load fail.
std::string encode(const DiskImages& state) {
  json::Ordered doc = json::Ordered::object();
  doc["images"] = json::Ordered::array();
  for (const auto& image : state.images)
    doc["images"].push_back({{"imagePath", image.imagePath},
                             {"writeable", image.writeable},
                             {"mountPoints", image.mountPoints},
                             {"device", image.device}});
  doc["binary"] = state.binary;
  // No failure is written as an explicit null, so decode has to take null as well as a text for
  // this key.
  doc["infoFailure"] = state.infoFailure ? json::Ordered(*state.infoFailure) : json::Ordered(nullptr);
  doc["detachFailures"] = state.detachFailures;
  doc["detachError"] = state.detachError;
  return json::dump_pretty(doc) + "\n";
}

// A mount point this tool may remove: a folder right under the root's Volumes, not a link.
bool removableMount(const fs::path& root, const fs::path& mount) {
  std::error_code ec;
  // The comparison is by path elements, without resolving anything. With root /m,
  // /m/Volumes/Kelvane passes and /m/Volumes/Kelvane/x does not. /m/Volumes/ and /m/Volumes/..
  // also have /m/Volumes as parent, so the file name tests are what keep remove_all off the
  // Volumes folder and the root. symlink_status looks at a link itself, so a link to a folder
  // fails.
  return mount.parent_path() == volumesDir(root) && !mount.filename().empty() && mount.filename() != "." &&
         mount.filename() != ".." && fs::is_directory(fs::symlink_status(mount, ec));
}

}  // namespace

fs::path diskImagesFile(const fs::path& root) { return root / "disk-images.json"; }
fs::path volumesDir(const fs::path& root) { return root / "Volumes"; }
fs::path hdiutilLog(const fs::path& root) { return root / "var" / "log" / "hdiutil.log"; }

std::expected<DiskImages, std::string> loadDiskImages(const fs::path& root) {
  auto bytes = macsim::readFileIfExists(diskImagesFile(root), 1u << 20);
  if (!bytes) return std::unexpected(bytes.error());
  // The outer result tells of a failed read, the inner one of a missing file; a missing file is a
  // normal start with nothing attached.
  if (!*bytes) return DiskImages{};
  auto state = decode(**bytes);
  if (!state) return std::unexpected(diskImagesFile(root).string() + ": " + state.error());
  return state;
}

// The callback runs with the lock held, so it must not call this function, attachImage or
// detachImage for the same root, which would ask for that lock again.
std::expected<void, std::string> updateDiskImages(const fs::path& root,
                                                  const std::function<std::expected<void, std::string>(DiskImages&)>& change) {
  auto lock = macsim::FileLock::acquire(lockFile(root));
  if (!lock) return std::unexpected(lock.error());
  auto state = loadDiskImages(root);
  if (!state) return std::unexpected(state.error());
  // Returning here skips the save, but whatever the callback did to folders stays done; it has to
  // undo that itself, as attachImage does.
  if (auto changed = change(*state); !changed) return changed;
  return macsim::writeFileAtomic(diskImagesFile(root), encode(*state));
}

// Setting an item in a dictionary or appending it to an array hands the node to its parent, so the
// raw nodes here are never freed one by one; top releases them all once images is attached to it.
std::expected<std::string, std::string> infoPlist(const DiskImages& state) {
  PlistPtr top(plist_new_dict());
  plist_t images = plist_new_array();
  for (const auto& image : state.images) {
    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "image-path", plist_new_string(image.imagePath.c_str()));
    plist_dict_set_item(entry, "image-type",
                        plist_new_string(image.writeable ? "read/write" : "UDIF read-only compressed (zlib)"));
    plist_dict_set_item(entry, "writeable", plist_new_bool(image.writeable ? 1 : 0));
    plist_t entities = plist_new_array();
    // The whole disk carries no file system and so no mount point; readers pass it over.
    plist_t disk = plist_new_dict();
    plist_dict_set_item(disk, "content-hint", plist_new_string("GUID_partition_scheme"));
    plist_dict_set_item(disk, "dev-entry", plist_new_string(("/dev/" + image.device).c_str()));
    plist_array_append_item(entities, disk);
    int slice = 0;
    for (const auto& mount : image.mountPoints) {
      plist_t volume = plist_new_dict();
      plist_dict_set_item(volume, "content-hint", plist_new_string("Apple_HFS"));
      // Slices count from 1 within each image: disk4 with two mount points gives /dev/disk4s1 and
      // /dev/disk4s2.
      plist_dict_set_item(volume, "dev-entry",
                          plist_new_string(("/dev/" + image.device + "s" + std::to_string(++slice)).c_str()));
      plist_dict_set_item(volume, "mount-point", plist_new_string(mount.c_str()));
      plist_array_append_item(entities, volume);
    }
    plist_dict_set_item(entry, "system-entities", entities);
    plist_array_append_item(images, entry);
  }
  plist_dict_set_item(top.get(), "images", images);

  char* data = nullptr;
  std::uint32_t length = 0;
  if (state.binary)
    plist_to_bin(top.get(), &data, &length);
  else
    plist_to_xml(top.get(), &data, &length);
  if (data == nullptr) return std::unexpected(std::string("cannot encode the image list"));
  // Copied by length because a binary list can hold zero bytes, and copied before the buffer goes
  // back to the library.
  std::string bytes(data, length);
  if (state.binary)
    plist_to_bin_free(data);
  else
    plist_to_xml_free(data);
  return bytes;
}

std::expected<fs::path, std::string> attachImage(const fs::path& root, const AttachOptions& options) {
  const fs::path name(options.volumeName);
  // The name must be a single path element, or the volume would land outside Volumes. "a/b",
  // "../x" and "/x" have a parent path; "." and ".." have none and are tested by name.
  if (options.volumeName.empty() || name.has_parent_path() || options.volumeName == "." || options.volumeName == "..")
    return std::unexpected("not a volume name: " + options.volumeName);
  if (options.imagePath.empty()) return std::unexpected(std::string("an image needs a path"));
  std::error_code ec;
  if (options.app && !fs::is_directory(*options.app, ec))
    return std::unexpected("no bundle at " + options.app->string());

  fs::path mount;
  auto done = updateDiskImages(root, [&](DiskImages& state) -> std::expected<void, std::string> {
    fs::create_directories(volumesDir(root), ec);
    // A taken name gets a number, as the Mac names a second volume of the same name.
    mount = volumesDir(root) / options.volumeName;
    // symlink_status makes a dangling link count as taken too. With Kelvane and "Kelvane 1"
    // present, the loop ends at "Kelvane 2".
    for (int n = 1; fs::exists(fs::symlink_status(mount, ec)); ++n)
      mount = volumesDir(root) / (options.volumeName + " " + std::to_string(n));
    fs::create_directory(mount, ec);
    // Also catches a Volumes folder that could not be made, since the mount folder then has no
    // parent to go in.
    if (ec) return std::unexpected("cannot make " + mount.string() + ": " + ec.message());
    if (options.app) {
      fs::copy(*options.app, mount / options.app->filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks,
               ec);
      if (!ec) fs::create_directory_symlink(root / "Applications", mount / "Applications", ec);
      if (ec) {
        // Saved first, because remove_all reuses ec and would overwrite the reason.
        const std::string why = ec.message();
        fs::remove_all(mount, ec);
        return std::unexpected("cannot fill " + mount.string() + ": " + why);
      }
    }
    // Starting at 3 makes the first image disk4. With disk4 and disk7 attached the next is disk8;
    // the gap is not filled.
    int highest = 3;
    for (const auto& image : state.images)
      if (image.device.starts_with("disk")) highest = std::max(highest, std::atoi(image.device.c_str() + 4));
    // The mount point is stored as text and detachImage compares it exactly, so callers should
    // pass back the path returned here.
    state.images.push_back({options.imagePath, options.writeable, {mount.string()}, "disk" + std::to_string(highest + 1)});
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return mount;
}

std::expected<void, std::string> detachImage(const fs::path& root, const std::string& mountPoint, bool scripted) {
  // Carries the scripted failure past updateDiskImages. If the callback returned it as an error,
  // the lowered count would not be saved and the failures would never run out. With a count of 2,
  // two calls fail and the third ejects.
  std::optional<std::string> scriptedFailure;
  auto done = updateDiskImages(root, [&](DiskImages& state) -> std::expected<void, std::string> {
    if (scripted && state.detachFailures > 0) {
      // Used up even though the detach fails: the next call sees one failure fewer.
      --state.detachFailures;
      scriptedFailure = state.detachError;
      return {};
    }
    auto it = std::find_if(state.images.begin(), state.images.end(), [&](const AttachedImage& image) {
      return std::find(image.mountPoints.begin(), image.mountPoints.end(), mountPoint) != image.mountPoints.end();
    });
    if (it == state.images.end()) return std::unexpected(std::string("hdiutil: detach failed - No such file or directory"));
    // Ejecting by one mount point clears all of the image's folders. One that removableMount
    // refuses is left on disk, though the record still goes.
    for (const auto& mount : it->mountPoints) {
      std::error_code ec;
      if (removableMount(root, mount)) fs::remove_all(mount, ec);
    }
    state.images.erase(it);
    return {};
  });
  // A lock, load or save error comes before the scripted text, as the count may then not have been
  // saved.
  if (!done) return done;
  if (scriptedFailure) return std::unexpected(*scriptedFailure);
  return {};
}

}  // namespace standin
