/*
 * Reads INI text into sections of key and value strings, kept in file order, and answers lookups
 * on them. Text comes from an embedded file or from disk, and both go through the same parser.
 * Lookups by name scan linearly from the front and ignore case, so the first match wins among
 * duplicates.
 */
#include "platform/ini/inifile.h"

#include <fstream>
#include <sstream>

#include "platform/stream/emb.h"

namespace Orvane14 {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (String::upper(a[i]) != String::upper(b[i])) return false;
  return true;
}

}  // namespace

// Null means no name was given or the file could not be opened or read; an empty file still gives
// an object, with no sections.
Ref<IniFile> IniFile::create(const Ref<String>& file) {
  if (!file) return nullptr;
  // The program's own files (the text catalogue) are embedded; a file of
  // the same name in the current directory does not replace them.
  if (Ref<EmbFile> emb = EmbFile::open(file))
    return parse(std::string_view(reinterpret_cast<const char*>(emb->data()), emb->size()));
  std::ifstream in(file->str(), std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return nullptr;
  return parse(text.str());
}

Ref<IniFile> IniFile::parse(std::string_view text) {
  Ref<IniFile> ini(new IniFile());
  Section* current = nullptr;
  size_t pos = 0;
  // A UTF-8 byte-order mark in front of the first line is not part of it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    // One past the end stops the loop after a last line without a newline: for "a=1", pos becomes
    // 4. Stopping at size() would repeat forever, as the loop condition admits it.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    // One character cannot be both brackets, so the line has at least two here and size() - 2
    // cannot wrap.
    if (line.front() == '[' && line.back() == ']') {
      ini->sections_.push_back({std::string(trim(line.substr(1, line.size() - 2))), {}});
      current = &ini->sections_.back();
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Entries before the first header go into a section with an empty name.
    if (!current) {
      ini->sections_.push_back({std::string(), {}});
      current = &ini->sections_.back();
    }
    // Only the first '=' splits: "a = b=c" gives key "a" and value "b=c".
    current->entries.push_back({std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1)))});
  }
  return ini;
}

const IniFile::Section* IniFile::find(std::string_view section) const {
  for (const auto& s : sections_)
    if (sameName(s.name, section)) return &s;
  return nullptr;
}

Ref<String> IniFile::sectionName(u32 i) const {
  return i < sections_.size() ? String::create(std::string_view(sections_[i].name)) : nullptr;
}

u32 IniFile::keyCount(std::string_view section) const {
  const Section* s = find(section);
  return s ? static_cast<u32>(s->entries.size()) : 0;
}

Ref<String> IniFile::keyAt(std::string_view section, u32 i) const {
  const Section* s = find(section);
  if (!s || i >= s->entries.size()) return nullptr;
  return String::create(std::string_view(s->entries[i].key));
}

Ref<String> IniFile::value(std::string_view section, std::string_view key) const {
  const Section* s = find(section);
  if (!s) return nullptr;
  for (const auto& e : s->entries)
    if (sameName(e.key, key)) return String::create(std::string_view(e.value));
  return nullptr;
}

}  // namespace Orvane14
