/*
 * Turns an id into a folder name: a plain id is used as it is, and any other becomes "~" followed
 * by its SHA-256 hex digest.
 */
#include "qm/core/idfolder.hpp"

#include "qm/native/sha256.hpp"

namespace qm::core {

namespace {

constexpr size_t kMaxPlainBytes = 200;

bool is_plain(std::string_view id) {
  if (id.empty() || id.size() > kMaxPlainBytes) return false;
  // A leading '~' is refused so a plain id can never look like a hashed name.
  if (id == "." || id == ".." || id.front() == '~') return false;
  // The explicit length keeps the NUL in the searched set.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string id_folder_name(std::string_view utf8_id) {
  if (is_plain(utf8_id)) return std::string(utf8_id);
  return "~" + native::sha256_hex(utf8_id);
}

std::string id_folder_name(py::handle id) {
  if (!PyUnicode_Check(id.ptr()))
    raise(PyExc_TypeError, "an id must be text to name a folder, got " + host::type_name(id));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(id.ptr(), &size);
  if (!data) throw py::error_already_set();
  return id_folder_name(std::string_view(data, static_cast<size_t>(size)));
}

}  // namespace qm::core
