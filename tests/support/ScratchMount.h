#ifndef ZPE_TESTS_SCRATCH_MOUNT_H
#define ZPE_TESTS_SCRATCH_MOUNT_H

// Mounts for the tests, which run in the private root (their own mount namespace), and
// undone when the guard goes:
// - TmpfsOver lays an empty tmpfs over a directory such as /proc or /sys/fs/cgroup, so that
//   a test can put literal files where the library reads them;
// - ScratchDisk mounts an ext4 file system on a loop device. The private root keeps every
//   write on tmpfs, which never counts in a process's write_bytes; writes to a block
//   device do.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace zpe::test {

// Writes `content` to `path`, creating the directories above it.
inline bool writeTextFile(const std::string& path, const std::string& content) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out.flush());
}

// Writes `bytes` bytes to a new file at `path` and syncs them, as a writing process does.
inline bool writeSynced(const std::string& path, size_t bytes) {
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    const std::string chunk(64 * 1024, 'w');
    bool ok = true;
    for (size_t left = bytes; left > 0 && ok;) {
        const size_t n = std::min(left, chunk.size());
        ok = fwrite(chunk.data(), 1, n, file) == n;
        left -= n;
    }
    ok = fflush(file) == 0 && fsync(fileno(file)) == 0 && ok;
    return fclose(file) == 0 && ok;
}

class TmpfsOver {
  public:
    explicit TmpfsOver(std::string dir) : _dir(std::move(dir)) {
        _mounted = mount("zpe-fake", _dir.c_str(), "tmpfs", 0, "mode=0755") == 0;
    }
    TmpfsOver(const TmpfsOver&) = delete;
    TmpfsOver& operator=(const TmpfsOver&) = delete;
    ~TmpfsOver() {
        if (_mounted) {
            umount2(_dir.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return _mounted; }

  private:
    std::string _dir;
    bool _mounted = false;
};

class ScratchDisk {
  public:
    // An image of 64 MiB on /tmp (a tmpfs of the private root), mounted at `dir`. The
    // loop device is set to clear itself when the file system is unmounted.
    explicit ScratchDisk(std::string dir = "/mnt/zpe-scratch-disk") : _dir(std::move(dir)) {
        const std::string image = "/tmp/zpe-scratch-disk.img";
        const std::string command = "truncate -s 64M " + image + " && mkfs.ext4 -q -F " + image +
                                    " >/dev/null 2>&1 && mkdir -p " + _dir + " && mount -o loop " +
                                    image + " " + _dir + " 2>/dev/null";
        _mounted = std::system(command.c_str()) == 0;
    }
    ScratchDisk(const ScratchDisk&) = delete;
    ScratchDisk& operator=(const ScratchDisk&) = delete;
    ~ScratchDisk() {
        if (_mounted) {
            umount2(_dir.c_str(), 0);
        }
    }
    bool mounted() const { return _mounted; }
    const std::string& dir() const { return _dir; }

  private:
    std::string _dir;
    bool _mounted = false;
};

}  // namespace zpe::test

#endif  // ZPE_TESTS_SCRATCH_MOUNT_H
