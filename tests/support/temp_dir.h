// A fresh temporary directory for one test, removed with everything in it.
#pragma once

#include <string>
#include <string_view>

namespace qv::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes a file below the directory (creating parents) and returns its path.
  std::string write(std::string_view name, std::string_view content, unsigned mode = 0600) const;

 private:
  std::string path_;
};

std::string readWholeFile(const std::string& path);

}  // namespace qv::testing
