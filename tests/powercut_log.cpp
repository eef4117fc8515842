// Test helper for tests/powercut.sh: reads the log of every write and flush
// that a guest sent to one disk (qemu's blklogwrites, in dm-log-writes'
// format) and rebuilds the disk as a power cut could have left it.
//
// A crash state is every write before some flush, plus any subset of the
// writes after that flush and before the next one: the disk's cache may have
// kept any of those. Where an epoch has too many writes for every subset,
// its states are every prefix and a sample drawn with a fixed seed. Writes
// at or past the end of the file system (the guest's own marks) are no part
// of a state; a state at or after the epoch of the write to MARK_SECTOR came
// after the guest's print.
//
// Usage: powercut_log states LOG FS_BYTES MARK_SECTOR
//          prints "START:MASK AFTER" a line (START: the log entry where the
//          state's epoch begins; MASK: which of the epoch's writes to the
//          file system it holds, the i-th as bit i % 4 of hex digit i / 4;
//          AFTER: 1 for a state after the print); MARK_SECTOR counts the
//          log's sectors
//        powercut_log mount IMAGE TYPE OPTIONS DIR [LOG BASE FS_BYTES START:MASK]
//          mounts IMAGE on DIR through a loop device that detaches itself
//          when nothing holds it any more (at the unmount, or when this
//          helper dies before the mount); an image that does not mount
//          ends it with status 3 and the reason. With a state, it first
//          writes IMAGE: a copy of BASE with the state's writes applied
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kMagic = 0x6a736677736872;
constexpr std::uint64_t kFlush = 1;
constexpr std::uint64_t kDiscard = 4;
// An epoch with at most this many writes gets all its subsets; a larger one
// its prefixes and this many more drawn at random.
constexpr std::size_t kAllSubsetsUpTo = 5;
constexpr int kSampled = 24;

struct Entry {
  std::uint64_t sector = 0;
  std::uint64_t sectors = 0;
  std::uint64_t flags = 0;
  off_t data = 0;  // where the entry's data starts in the log
};

struct Log {
  int fd = -1;
  std::uint64_t sector_size = 0;
  std::vector<Entry> entries;
};

bool fail(const std::string& what) {
  (void)std::fprintf(stderr, "powercut_log: %s\n", what.c_str());
  return false;
}

std::uint64_t le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8U) | p[i];
  return v;
}

bool readAt(int fd, unsigned char* buf, std::size_t n, off_t at) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd, buf + done, n - done, at + static_cast<off_t>(done));
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Reads the super block and every entry's header.
bool readLog(const char* path, Log* log) {
  log->fd = open(path, O_RDONLY | O_CLOEXEC);
  if (log->fd < 0) return fail(std::string("open ") + path + ": " + std::strerror(errno));
  unsigned char super[28];
  if (!readAt(log->fd, super, sizeof super, 0) || le64(super) != kMagic) {
    return fail(std::string(path) + " is no write log");
  }
  const std::uint64_t count = le64(super + 16);
  log->sector_size = static_cast<std::uint64_t>(super[24]) | (static_cast<std::uint64_t>(super[25]) << 8U) |
                     (static_cast<std::uint64_t>(super[26]) << 16U) |
                     (static_cast<std::uint64_t>(super[27]) << 24U);
  if (log->sector_size < 512) return fail(std::string(path) + ": bad sector size");
  auto at = static_cast<off_t>(log->sector_size);
  for (std::uint64_t i = 0; i < count; ++i) {
    unsigned char head[32];
    if (!readAt(log->fd, head, sizeof head, at)) return fail(std::string(path) + ": entry past its end");
    Entry e{le64(head), le64(head + 8), le64(head + 16), at + static_cast<off_t>(log->sector_size)};
    if ((e.flags & kDiscard) != 0) {
      return fail(std::string(path) + ": a discard, which this model of the disk does not cover");
    }
    at = e.data + static_cast<off_t>(e.sectors * log->sector_size);
    log->entries.push_back(e);
  }
  return true;
}

bool isWrite(const Entry& e) { return e.sectors > 0; }

// The epochs: the index of the entry after each flush, the first one 0.
std::vector<std::size_t> epochStarts(const Log& log) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < log.entries.size(); ++i) {
    if ((log.entries[i].flags & kFlush) != 0) starts.push_back(i + 1);
  }
  return starts;
}

// The file system's writes of the epoch that begins at START.
std::vector<std::size_t> epochWrites(const Log& log, std::size_t start, std::uint64_t fs_sectors) {
  std::vector<std::size_t> writes;
  for (std::size_t i = start; i < log.entries.size(); ++i) {
    const Entry& e = log.entries[i];
    if ((e.flags & kFlush) != 0) break;
    if (isWrite(e) && e.sector < fs_sectors) writes.push_back(i);
  }
  return writes;
}

std::string maskText(const std::vector<bool>& bits) {
  std::string text;
  for (std::size_t i = 0; i < bits.size(); i += 4) {
    unsigned digit = 0;
    for (std::size_t b = 0; b < 4 && i + b < bits.size(); ++b) {
      if (bits[i + b]) digit |= 1U << b;
    }
    text += "0123456789abcdef"[digit];
  }
  return text.empty() ? "0" : text;
}

bool parseState(const std::string& text, std::size_t* start, std::vector<bool>* bits) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return fail("bad state " + text);
  *start = std::stoul(text.substr(0, colon));
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    const char c = text[i];
    const auto digit = static_cast<unsigned>(c >= 'a' ? c - 'a' + 10 : c - '0');
    for (unsigned b = 0; b < 4; ++b) bits->push_back(((digit >> b) & 1U) != 0);
  }
  return true;
}

// The epoch (an index into STARTS) of the write that covers MARK_SECTOR, or
// STARTS' size where there is none.
std::size_t markEpoch(const Log& log, const std::vector<std::size_t>& starts, std::uint64_t mark_sector) {
  for (std::size_t k = 0; k < starts.size(); ++k) {
    for (std::size_t i = starts[k]; i < log.entries.size(); ++i) {
      const Entry& e = log.entries[i];
      if ((e.flags & kFlush) != 0) break;
      if (isWrite(e) && e.sector <= mark_sector && mark_sector < e.sector + e.sectors) return k;
    }
  }
  return starts.size();
}

int states(const Log& log, std::uint64_t fs_sectors, std::uint64_t mark_sector) {
  const std::vector<std::size_t> starts = epochStarts(log);
  const std::size_t mark_epoch = markEpoch(log, starts, mark_sector);
  if (mark_epoch == starts.size()) {
    fail("the log holds no write of the mark");
    return 1;
  }
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed, so that one log gives one set of states
  std::mt19937_64 random(20261218);
  std::size_t writes_seen = 0;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::vector<std::size_t> writes = epochWrites(log, starts[k], fs_sectors);
    writes_seen += writes.size();
    const bool last = k + 1 == starts.size();
    // An epoch without writes to the file system has one state, the next
    // epoch's first.
    if (writes.empty() && !last) continue;
    const int after = k >= mark_epoch ? 1 : 0;
    const std::size_t n = writes.size();
    std::set<std::vector<bool>> masks;
    if (n <= kAllSubsetsUpTo) {
      for (std::uint64_t m = 0; m < (std::uint64_t{1} << n); ++m) {
        std::vector<bool> bits(n);
        for (std::size_t b = 0; b < n; ++b) bits[b] = ((m >> b) & 1U) != 0;
        masks.insert(bits);
      }
    } else {
      for (std::size_t p = 0; p <= n; ++p) {
        std::vector<bool> bits(n);
        for (std::size_t b = 0; b < p; ++b) bits[b] = true;
        masks.insert(bits);
      }
      for (int s = 0; s < kSampled; ++s) {
        std::vector<bool> bits(n);
        for (std::size_t b = 0; b < n; ++b) bits[b] = (random() & 1U) != 0;
        masks.insert(bits);
      }
    }
    // Every write of the epoch is the next epoch's first state.
    if (!last) masks.erase(std::vector<bool>(n, true));
    for (const std::vector<bool>& bits : masks) {
      (void)std::printf("%zu:%s %d\n", starts[k], maskText(bits).c_str(), after);
    }
  }
  (void)std::fprintf(stderr, "%zu entries, %zu flushes, %zu writes to the file system\n", log.entries.size(),
                     starts.size() - 1, writes_seen);
  return 0;
}

bool copyBase(const char* base, int out) {
  const int in = open(base, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || fstat(in, &st) != 0) return fail(std::string("open ") + base + ": " + std::strerror(errno));
  off_t at = 0;
  bool ok = true;
  while (ok) {
    const off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0) break;  // ENXIO: no data after this point
    const off_t hole = lseek(in, data, SEEK_HOLE);
    off_t from = data;
    off_t to = data;
    while (from < hole) {
      const ssize_t n = copy_file_range(in, &from, out, &to, static_cast<std::size_t>(hole - from), 0);
      if (n <= 0) {
        ok = fail(std::string("copy ") + base + ": " + std::strerror(errno));
        break;
      }
    }
    at = hole;
  }
  (void)close(in);
  return ok && (ftruncate(out, st.st_size) == 0 || fail(std::string("ftruncate: ") + std::strerror(errno)));
}

bool apply(const Log& log, const Entry& e, int out) {
  std::vector<unsigned char> data(static_cast<std::size_t>(e.sectors * log.sector_size));
  if (!readAt(log.fd, data.data(), data.size(), e.data)) return fail("the log ends inside a write");
  const auto at = static_cast<off_t>(e.sector * log.sector_size);
  return pwrite(out, data.data(), data.size(), at) == static_cast<ssize_t>(data.size()) ||
         fail(std::string("write: ") + std::strerror(errno));
}

bool build(const Log& log, const char* base, const char* path, std::uint64_t fs_sectors, const std::string& state) {
  std::size_t start = 0;
  std::vector<bool> bits;
  if (!parseState(state, &start, &bits)) return false;
  const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return fail(std::string("open ") + path + ": " + std::strerror(errno));
  bool ok = copyBase(base, out);
  for (std::size_t i = 0; ok && i < start; ++i) {
    const Entry& e = log.entries[i];
    if (isWrite(e) && e.sector < fs_sectors) ok = apply(log, e, out);
  }
  const std::vector<std::size_t> writes = epochWrites(log, start, fs_sectors);
  for (std::size_t w = 0; ok && w < writes.size(); ++w) {
    if (w < bits.size() && bits[w]) ok = apply(log, log.entries[writes[w]], out);
  }
  return close(out) == 0 && ok;
}

// Binds IMAGE to a free loop device that clears itself on its last close,
// and returns the device's descriptor, or -1. Another process may take the
// free device first: then it tries the next one.
int attachAutoclear(const char* image, std::string* device) {
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  const int file = open(image, O_RDWR | O_CLOEXEC);
  if (control < 0 || file < 0) {
    fail(std::string("open /dev/loop-control or ") + image + ": " + std::strerror(errno));
    return -1;
  }
  int loop = -1;
  for (int tries = 0; loop < 0 && tries < 20; ++tries) {
    const int n = ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) break;
    *device = "/dev/loop" + std::to_string(n);
    loop = open(device->c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) continue;
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(file);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    (void)std::snprintf(reinterpret_cast<char*>(config.info.lo_file_name), LO_NAME_SIZE, "%s", image);
    if (ioctl(loop, LOOP_CONFIGURE, &config) != 0) {
      (void)close(loop);
      loop = -1;
    }
  }
  if (loop < 0) fail(std::string("no loop device for ") + image + ": " + std::strerror(errno));
  (void)close(file);
  (void)close(control);
  return loop;
}

// args: IMAGE TYPE OPTIONS DIR, then LOG BASE FS_BYTES START:MASK or nothing.
int mountImage(int count, char** args) {
  const char* image = args[0];
  if (count == 8) {
    Log log;
    if (!readLog(args[4], &log) || !build(log, args[5], image, std::stoull(args[6]) / log.sector_size, args[7])) {
      return 1;
    }
  }
  std::string device;
  const int loop = attachAutoclear(image, &device);
  if (loop < 0) return 1;
  const std::string options = std::strcmp(args[2], "defaults") == 0 ? "" : args[2];
  const int rc = mount(device.c_str(), args[3], args[1], 0, options.c_str());
  const int e = errno;
  (void)close(loop);  // the mount holds the device now, or nothing does
  if (rc != 0) {
    (void)std::printf("%s\n", std::strerror(e));
    return 3;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  Log log;
  if (what == "states" && argc == 5) {
    if (!readLog(argv[2], &log)) return 1;
    return states(log, std::stoull(argv[3]) / log.sector_size, std::stoull(argv[4]));
  }
  if (what == "mount" && (argc == 6 || argc == 10)) return mountImage(argc - 2, argv + 2);
  (void)std::fprintf(stderr,
                     "usage: powercut_log states LOG FS_BYTES MARK_SECTOR\n"
                     "       powercut_log mount IMAGE TYPE OPTIONS DIR [LOG BASE FS_BYTES START:MASK]\n");
  return 2;
}
