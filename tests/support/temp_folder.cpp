/*
 * Ties a uniquely named folder on disk to the lifetime of an object.
 */
#include "support/temp_folder.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

TempFolder::TempFolder(const std::string& prefix) {
  std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and path_ is
  // taken from it afterwards.
  if (::mkdtemp(templ.data()) == nullptr)
    throw fs::filesystem_error("cannot create a temporary folder", templ,
                               std::error_code(errno, std::generic_category()));
  path_ = templ;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace test_support
