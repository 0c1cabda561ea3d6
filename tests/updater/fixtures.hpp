// Fixtures of the updater tests: key pairs and signatures made by Debian's minisign at run time,
// and tar.gz archives written entry by entry (so that hostile entries can be made too).
#pragma once

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "quic_transport/identity.hpp"
#include "support/temp_dir.hpp"

namespace velto::test {

inline bool have_minisign() { return std::system("minisign -v >/dev/null 2>&1") == 0; }

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A stand-in for the program of a package: it answers --version as velto does.
inline std::string program_of_version(const std::string& version) {
  return "#!/bin/sh\necho 'velto " + version + "'\n";
}

inline std::string base64_of_file(const std::filesystem::path& path) {
  std::string bytes = read_file_bytes(path);
  return transport::encode_base64(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// A minisign key pair without a password, in its own folder.
class SigningKey {
 public:
  SigningKey() {
    std::string command = "minisign -G -W -p '" + public_path().string() + "' -s '" + secret_path().string() +
                          "' >/dev/null 2>&1";
    made_ = std::system(command.c_str()) == 0;
  }
  bool made() const { return made_; }
  std::filesystem::path public_path() const { return folder_.path() / "key.pub"; }
  std::filesystem::path secret_path() const { return folder_.path() / "key.sec"; }
  // The public-key file whole in base64, as the updater settings carry it.
  std::string public_key_base64() const { return base64_of_file(public_path()); }
  std::string public_key_text() const { return read_file_bytes(public_path()); }
  // The signature file of `file`: prehashed ("ED") by default, legacy ("Ed") on request.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "velto test package") const {
    std::filesystem::path signature = folder_.path() / "out.minisig";
    std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + secret_path().string() +
                          "' -x '" + signature.string() + "' -t '" + trusted_comment + "' -m '" + file.string() +
                          "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return "";
    return read_file_bytes(signature);
  }

 private:
  TempDir folder_;
  bool made_ = false;
};

// Writes a tar archive entry by entry and gzips it.
class TarBuilder {
 public:
  // type: '0' file, '5' folder, '2' symbolic link, '1' hard link, '3' character device, ...
  TarBuilder& entry(const std::string& name, const std::string& data = "", char type = '0', unsigned mode = 0644,
                    const std::string& link = "") {
    std::string header(512, '\0');
    header.replace(0, std::min<std::size_t>(name.size(), 100), name.substr(0, 100));
    put_octal(header, 100, 8, mode);
    put_octal(header, 108, 8, 0);
    put_octal(header, 116, 8, 0);
    put_octal(header, 124, 12, data.size());
    put_octal(header, 136, 12, 0);
    header[156] = type;
    header.replace(157, std::min<std::size_t>(link.size(), 100), link.substr(0, 100));
    header.replace(257, 6, std::string("ustar\0", 6));
    header.replace(263, 2, "00");
    header.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06o", sum);
    header.replace(148, 7, std::string(digits, 6) + '\0');
    if (corrupt_next_checksum_) {
      header[148] = header[148] == '1' ? '2' : '1';
      corrupt_next_checksum_ = false;
    }
    bytes_ += header;
    bytes_ += data;
    bytes_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  TarBuilder& corrupt_next_checksum() {
    corrupt_next_checksum_ = true;
    return *this;
  }
  std::string tar(bool with_end = true) const { return with_end ? bytes_ + std::string(1024, '\0') : bytes_; }
  // The archive gzipped into `path`; `keep_bytes` cuts the compressed file short.
  void write_gz(const std::filesystem::path& path, bool with_end = true,
                std::optional<std::size_t> keep_bytes = std::nullopt) const {
    gzFile out = gzopen(path.c_str(), "wb");
    std::string data = tar(with_end);
    gzwrite(out, data.data(), static_cast<unsigned>(data.size()));
    gzclose(out);
    if (keep_bytes) std::filesystem::resize_file(path, *keep_bytes);
  }

 private:
  static void put_octal(std::string& header, std::size_t offset, std::size_t size, std::uint64_t value) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(size - 1), static_cast<unsigned long long>(value));
    header.replace(offset, size - 1, digits);
  }
  std::string bytes_;
  bool corrupt_next_checksum_ = false;
};

}  // namespace velto::test
