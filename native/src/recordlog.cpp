/*
 * Keeps records in an append-only file. The file opens with a header naming its owner, and each
 * payload follows a 16-byte little-endian frame holding a mark, the length, the payload's CRC-32C
 * and the frame's own CRC-32C. The constructor checks the header, hands each intact record to the
 * callback with its Place and cuts off a torn tail. append writes new frames from end_ in one
 * gathered write, and read fetches a payload by its Place. clear drops all records, and rewrite
 * copies the kept records into a fresh file that is renamed over the old one. end_ is the offset
 * just past the last good record. dirty_tail_ records that cutting back after a failed write
 * itself failed, so the cut is redone before the next append or clear.
 */
#include "qm/native/recordlog.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <climits>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

#include "qm/native/crc32c.hpp"

namespace qm::native {
namespace {

constexpr char kMagic[8] = {'Q', 'M', 'R', 'L', 'O', 'G', '1', '\n'};
constexpr std::uint32_t kMark = 0x514C5246u;
// A frame is four 4-byte fields.
constexpr std::size_t kFrame = 16;

// Bytes are written low byte first whatever the host order, and get32 and store32 use the same
// order.
void put32(std::string& out, std::uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  out.append(reinterpret_cast<const char*>(b), 4);
}

std::uint32_t get32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The header holds the magic, the owner's length, the owner and a CRC-32C of all that comes before
// it, so the owner "abc" gives 8+4+3+4 = 19 bytes.
std::string header_of(std::string_view owner) {
  std::string h(kMagic, sizeof kMagic);
  put32(h, static_cast<std::uint32_t>(owner.size()));
  h.append(owner);
  put32(h, crc32c(h));
  return h;
}

void store32(char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(v >> (8 * i));
}

// The 16-byte frame of a payload: the mark, its length, its checksum, the frame's own.
void frame_of(char* f, std::string_view payload) {
  store32(f, kMark);
  store32(f + 4, static_cast<std::uint32_t>(payload.size()));
  store32(f + 8, crc32c(payload));
  // The frame's checksum covers the first 12 bytes, so a corrupted length is caught before it is
  // trusted.
  store32(f + 12, crc32c(f, 12));
}

void append_frame(std::string& out, std::string_view payload) {
  char f[kFrame];
  frame_of(f, payload);
  out.append(f, kFrame);
  out.append(payload);
}

void write_all(int fd, const char* data, std::size_t size, std::uint64_t at, const std::string& path) {
  while (size > 0) {
    // pwrite may write fewer bytes than asked; the loop carries on from where it stopped and
    // retries after EINTR.
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write " + path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
}

// Writes the parts in order from offset at, as few calls as the system allows.
void write_gathered(int fd, std::vector<struct iovec>& parts, std::uint64_t at, const std::string& path) {
  size_t first = 0;
  while (first < parts.size()) {
    // No single call passes more than IOV_MAX parts.
    const int count = static_cast<int>(std::min<size_t>(parts.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd, parts.data() + first, count, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write " + path);
    }
    at += static_cast<std::uint64_t>(n);
    size_t left = static_cast<size_t>(n);
    while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (left > 0) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
}

void read_all(int fd, char* data, std::size_t size, std::uint64_t at, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read " + path);
    }
    // A read of zero bytes means the file ended before size bytes, and this is reported as EIO.
    if (n == 0) {
      errno = EIO;
      fail("read " + path + " (ended early)");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
}

void sync_folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  // The folder is "." for "log", "/" for "/log" and "a/b" for "a/b/log". Syncing the folder makes
  // a file's creation or rename last.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) fail("open " + folder);
  const int rc = ::fsync(dfd);
  // errno is saved across close, so the error thrown is fsync's.
  const int err = errno;
  ::close(dfd);
  errno = err;
  if (rc != 0) fail("fsync " + folder);
}

bool all_zero(std::string_view s) {
  for (char c : s)
    if (c != '\0') return false;
  return true;
}

}  // namespace

LogDamaged::LogDamaged(const std::string& p, std::uint64_t at, const std::string& what)
    : std::runtime_error(what), path(p), offset(at) {}

RecordLog::RecordLog(std::string path, std::string_view owner,
                     const std::function<void(std::string_view, Place)>& each)
    : path_(std::move(path)), owner_(owner) {
  // The file is created with mode 0600 if it does not exist.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) fail("open " + path_);
  try {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail("stat " + path_);
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    read_all(fd_, data.data(), data.size(), 0, path_);
    const std::string header = header_of(owner_);
    header_ = header.size();
    // A file that is a strict prefix of the expected header, an empty file included, is rewritten
    // as new: it is truncated, the header is written, and the data and the folder are synced.
    if (data.size() < header.size() && header.compare(0, data.size(), data) == 0) {
      // New, or its creation was cut short: nothing was ever kept in it.
      if (::ftruncate(fd_, 0) != 0) fail("truncate " + path_);
      write_all(fd_, header.data(), header.size(), 0, path_);
      if (::fdatasync(fd_) != 0) fail("fdatasync " + path_);
      sync_folder_of(path_);
      end_ = header_;
      return;
    }
    if (data.compare(0, sizeof kMagic, std::string(kMagic, sizeof kMagic)) != 0)
      throw LogDamaged(path_, 0, "does not start as a record log");
    // The header differs. If the stored header is well formed by its own checksum, it belongs to
    // another owner, and the error names that owner; otherwise the header counts as damaged.
    if (data.compare(0, header.size(), header) != 0) {
      const std::uint32_t n = data.size() >= 12 ? get32(data.data() + 8) : 0;
      if (data.size() >= 16 + std::size_t(n) &&
          get32(data.data() + 12 + n) == crc32c(std::string_view(data).substr(0, 12 + n)))
        throw LogDamaged(path_, 0, "is the log of " + data.substr(12, n) + ", not of " + owner_);
      throw LogDamaged(path_, 0, "has a damaged header");
    }
    std::uint64_t at = header_;
    while (at < data.size()) {
      const std::string_view rest = std::string_view(data).substr(static_cast<std::size_t>(at));
      if (rest.size() < kFrame || all_zero(rest)) break;  // cut short by a crash
      const std::uint32_t size = get32(rest.data() + 4);
      // A bad mark or frame checksum where a full frame is present counts as damage and throws,
      // not as a torn tail.
      if (get32(rest.data()) != kMark || get32(rest.data() + 12) != crc32c(rest.substr(0, 12)))
        throw LogDamaged(path_, at, "has a damaged record at byte " + std::to_string(at));
      // The frame is intact but its payload is short, which means a write was torn.
      if (rest.size() - kFrame < size) break;  // cut short by a crash
      const std::string_view payload = rest.substr(kFrame, size);
      if (get32(rest.data() + 8) != crc32c(payload))
        throw LogDamaged(path_, at, "has a damaged record at byte " + std::to_string(at));
      // The payload view points into the buffer read here, so it is valid only during the call.
      each(payload, Place{at, size});
      at += kFrame + size;
    }
    end_ = at;
    // Whatever lies past the last good record is truncated, so later appends start from a clean
    // end.
    if (end_ < data.size()) {
      if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) fail("truncate " + path_);
    }
  } catch (...) {
    ::close(fd_);
    // fd_ is set to -1 so the destructor does not close the descriptor a second time.
    fd_ = -1;
    throw;
  }
}

RecordLog::~RecordLog() {
  if (fd_ >= 0) ::close(fd_);
}

void RecordLog::cut_back() {
  const int err = errno;
  // If the cut fails, dirty_tail_ records that bytes past end_ may remain. errno is kept as the
  // failed write left it.
  dirty_tail_ = ::ftruncate(fd_, static_cast<off_t>(end_)) != 0;
  errno = err;
}

std::vector<RecordLog::Place> RecordLog::append(const std::vector<std::string_view>& payloads, bool sync) {
  std::vector<Place> places;
  if (payloads.empty()) return places;
  // Any leftover from an earlier failed write is removed before new frames go at end_.
  if (dirty_tail_) {
    if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) fail("truncate " + path_);
    dirty_tail_ = false;
  }
  // The frames in one buffer, the payloads written from where they are: one gathered write.
  std::string frames;
  places.reserve(payloads.size());
  // Places are computed up front from end_. With end_=19 and payloads of 5 and 0 bytes, the places
  // are {19,5} and {40,0}, and at ends at 56.
  std::uint64_t at = end_;
  frames.resize(payloads.size() * kFrame);
  for (size_t i = 0; i < payloads.size(); ++i) {
    places.push_back(Place{at, static_cast<std::uint32_t>(payloads[i].size())});
    frame_of(frames.data() + i * kFrame, payloads[i]);
    at += kFrame + payloads[i].size();
  }
  std::vector<struct iovec> parts;
  parts.reserve(payloads.size() * 2);
  for (size_t i = 0; i < payloads.size(); ++i) {
    parts.push_back({frames.data() + i * kFrame, kFrame});
    // An empty payload contributes only its frame.
    if (!payloads[i].empty()) parts.push_back({const_cast<char*>(payloads[i].data()), payloads[i].size()});
  }
  try {
    write_gathered(fd_, parts, end_, path_);
    if (sync && ::fdatasync(fd_) != 0) fail("fdatasync " + path_);
  } catch (...) {
    // A partial write is cut back to end_, which has not moved, so a failed batch leaves none of
    // its records behind.
    cut_back();
    throw;
  }
  // end_ advances only after the whole batch is written, and synced when that was asked.
  end_ = at;
  return places;
}

std::string RecordLog::read(Place where) const {
  std::string out(where.size, '\0');
  // The read skips the frame and checks no checksum.
  read_all(fd_, out.data(), out.size(), where.offset + kFrame, path_);
  return out;
}

void RecordLog::clear() {
  // If there are no records and no dirty tail, there is nothing to cut.
  if (end_ == header_ && !dirty_tail_) return;
  if (::ftruncate(fd_, static_cast<off_t>(header_)) != 0) fail("truncate " + path_);
  end_ = header_;
  dirty_tail_ = false;
}

std::vector<RecordLog::Place> RecordLog::rewrite(const std::vector<Place>& keep) {
  const std::string fresh = path_ + ".new";
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open " + fresh);
  std::vector<Place> places;
  std::uint64_t written = 0;
  try {
    std::string buf = header_of(owner_);
    for (const auto& p : keep) {
      std::string payload = read(p);
      // Each place is the record's offset in the new file, and the records keep the order given in
      // keep.
      places.push_back(Place{written + buf.size(), p.size});
      append_frame(buf, payload);
      // The buffer is flushed every 4 MiB to bound memory.
      if (buf.size() >= (4u << 20)) {
        write_all(fd, buf.data(), buf.size(), written, fresh);
        written += buf.size();
        buf.clear();
      }
    }
    write_all(fd, buf.data(), buf.size(), written, fresh);
    written += buf.size();
    if (::fdatasync(fd) != 0) fail("fdatasync " + fresh);
    // rename replaces path_ as a single step. On any failure before this point, the ".new" file is
    // removed and fd_ and the old file are left untouched.
    if (::rename(fresh.c_str(), path_.c_str()) != 0) fail("rename " + fresh);
  } catch (...) {
    const int err = errno;
    ::close(fd);
    ::unlink(fresh.c_str());
    errno = err;
    throw;
  }
  ::close(fd);
  // The old file is gone from the folder: appends go to the new one from here on (none at
  // all if it cannot be opened).
  ::close(fd_);
  // fd_ still refers to the renamed-over file, so the new one is opened in its place.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) fail("open " + path_);
  // The new file's length is the header plus every copied frame.
  end_ = written;
  dirty_tail_ = false;
  // Best effort: should the rename not survive a power loss, the old file holds every record.
  try {
    sync_folder_of(path_);
  } catch (const std::system_error&) {
  }
  return places;
}

}  // namespace qm::native
