/*
 * Reads an INI text into a flat list of section, key and value in file order, and answers look-ups
 * by walking that list. Load comes first; it empties the list before it opens the file, so after a
 * failed Load the look-ups give their fallbacks. GetInt8 goes through GetString, so numbers follow
 * the same rules as texts.
 */
#include "avcore/core/ini_file.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool SameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

bool IniFile::Load(const std::string& path) {
  values_.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string content;
  // One byte over the limit is asked for, so a file of exactly 65536 bytes passes and one of 65537
  // is refused.
  content.resize(kMaxBytes + 1);
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  size_t got = static_cast<size_t>(in.gcount());
  if (got > kMaxBytes || in.bad()) return false;
  content.resize(got);

  std::istringstream lines(content);
  std::string line;
  std::string section;
  while (std::getline(lines, line)) {
    std::string text = Trim(line);
    if (text.empty() || text[0] == ';' || text[0] == '#') continue;
    if (text[0] == '[') {
      size_t close = text.find(']');
      // A header without "]" is skipped and the section before it stays in force.
      if (close != std::string::npos) section = Trim(text.substr(1, close - 1));
      continue;
    }
    size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    std::string value = Trim(text.substr(equals + 1));
    // The length check leaves a value that is a single quote mark as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    values_.push_back(Value{section, Trim(text.substr(0, equals)), value});
  }
  return true;
}

size_t IniFile::GetString(const char* section, const char* key, const char* fallback, char* buffer,
                          size_t size) const {
  if (buffer == nullptr || size == 0) return 0;
  const char* found = fallback ? fallback : "";
  for (const Value& value : values_) {
    if (SameName(value.section, section) && SameName(value.key, key)) {
      found = value.value.c_str();
      break;
    }
  }
  size_t length = std::strlen(found);
  if (length > size - 1) length = size - 1;
  std::memcpy(buffer, found, length);
  buffer[length] = '\0';
  return length;
}

int IniFile::GetInt8(const char* section, const char* key, const char* fallback) const {
  // Holds seven characters and the terminator, so "12345678" is read as 1234567; text without
  // leading digits gives 0.
  char buffer[8];
  GetString(section, key, fallback, buffer, sizeof(buffer));
  return std::atoi(buffer);
}
