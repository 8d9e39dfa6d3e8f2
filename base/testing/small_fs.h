// A file system of a given size for one test (a tmpfs mounted on a fresh
// folder), to see what a full or read-only disk does to a writer. Mounting
// needs the right to mount (root in the test containers): usable() says
// whether it worked, so a test can skip where it cannot. The mount is
// taken down and the folder removed when the object goes away.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace base_test {

class SmallFs {
 public:
  enum class Access { kWritable, kReadOnly };

  SmallFs(const std::string& size, Access access) {
    std::string pattern = (std::filesystem::temp_directory_path() / "small-fs-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    const std::string options = "size=" + size + ",mode=0777";
    const unsigned long flags = access == Access::kReadOnly ? MS_RDONLY : 0;
    mounted_ = mount("tmpfs", folder_.c_str(), "tmpfs", flags, options.c_str()) == 0;
  }
  ~SmallFs() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    if (!folder_.empty()) rmdir(folder_.c_str());
  }
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;

  bool usable() const { return mounted_; }
  const std::string& path() const { return folder_; }
  std::string file(const std::string& name) const { return folder_ + "/" + name; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

}  // namespace base_test
