// An append-only file of records, each framed and checked by CRC-32C, for logs that hold
// acknowledged writes until their owner has them elsewhere.
//
// The file starts with a header naming its owner. Each record is a 16-byte frame (a mark,
// the payload's length, the payload's checksum and the frame's own checksum) followed by
// the payload. Appends go at the end with one write; a synced append returns only once
// fdatasync has the data on disk. An append that fails leaves the file as it was before.
//
// Opening reads every record in order. A tail that a crash cut short (a record longer than
// what is left of the file, or nothing but zeros left) is cut off: its write was never
// acknowledged. Anything else that does not check is damage, reported as LogDamaged: never
// a silent discard of what follows it.
//
// Not thread-safe: its owner serialises the calls.
#pragma once
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm::native {

class LogDamaged : public std::runtime_error {
 public:
  LogDamaged(const std::string& path, std::uint64_t offset, const std::string& what);
  std::string path;
  std::uint64_t offset;
};

class RecordLog {
 public:
  // Where a record lies in the file: its frame's offset and the payload's length.
  struct Place {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
  };

  // Opens (creating it, and its folder's entry durably) the log at path for owner; each
  // intact record is handed to each, in order. A file of another owner, or one that cannot
  // be read, throws LogDamaged; a failing system call throws std::system_error.
  RecordLog(std::string path, std::string_view owner,
            const std::function<void(std::string_view payload, Place where)>& each);
  ~RecordLog();
  RecordLog(const RecordLog&) = delete;
  RecordLog& operator=(const RecordLog&) = delete;

  // Appends the payloads with one write and, when sync, one fdatasync; returns their places.
  // On failure (std::system_error) the file holds what it held before.
  std::vector<Place> append(const std::vector<std::string_view>& payloads, bool sync);
  // The payload of a record at its place (read back from the file).
  std::string read(Place where) const;
  // Keeps the header only (every record is done with). Not synced: records that come back
  // after a power loss are done again, which their owner must allow.
  void clear();
  // Writes a new file holding only the records at these places, in this order, and puts it
  // in place of this one (synced, then renamed); returns their new places.
  std::vector<Place> rewrite(const std::vector<Place>& keep);

  const std::string& path() const { return path_; }
  std::uint64_t size() const { return end_; }
  std::uint64_t header_size() const { return header_; }

 private:
  void cut_back();
  std::string path_;
  std::string owner_;
  int fd_ = -1;
  std::uint64_t header_ = 0;
  std::uint64_t end_ = 0;
  bool dirty_tail_ = false;  // a failed append may have left bytes past end_
};

}  // namespace qm::native
