#include "app/texttable.h"

#include "platform/ini/inifile.h"
#include "platform/text/strconv.h"

namespace Orvane14 {

Ref<TextTable> textCatalog;

namespace {

// The text number a key names, when it is one in its plain spelling.
bool textNumber(const Ref<String>& key, u32* n) {
  u32 v = 0;
  if (!key || !StrConv::num(key, &v) || v >= TextTable::kMaxTexts) return false;
  if (!StrConv::str(v)->equals(key)) return false;  // "007" or "+7" is no text number
  *n = v;
  return true;
}

// The value of every text number of one section, null where it has none.
std::vector<Ref<String>> sectionTexts(const IniFile& ini, std::string_view section) {
  std::vector<Ref<String>> values;
  u32 keys = ini.keyCount(section);
  for (u32 k = 0; k < keys; ++k) {
    Ref<String> key = ini.keyAt(section, k);
    u32 n = 0;
    if (!textNumber(key, &n)) continue;
    if (n >= values.size()) values.resize(n + 1);
    if (!values[n]) values[n] = ini.value(section, key->view());  // the first of a repeated key
  }
  return values;
}

}  // namespace

Ref<TextTable> TextTable::create(const Ref<String>& file, const Ref<String>& language) {
  Ref<TextTable> table(new TextTable());
  Ref<IniFile> ini = IniFile::create(file);
  if (!ini) return table;

  std::vector<Ref<String>> chosen =
      language ? sectionTexts(*ini, language->view()) : std::vector<Ref<String>>();
  std::vector<Ref<String>> english = sectionTexts(*ini, "en");
  size_t count = std::max(chosen.size(), english.size());
  // Every other section counts too: a text that only some language has
  // still has its number.
  for (u32 s = 0; s < ini->sectionCount(); ++s) {
    Ref<String> name = ini->sectionName(s);
    if (name) count = std::max(count, sectionTexts(*ini, name->view()).size());
  }

  table->texts_.resize(count);
  for (size_t i = 0; i < count; ++i) {
    Ref<String> v = i < chosen.size() ? chosen[i] : nullptr;
    if (!v && i < english.size()) v = english[i];
    // Values are quoted: the text lies between the first and the last
    // character.
    table->texts_[i] = (v && v->length() >= 2) ? v->substring(1, v->length() - 2) : String::create();
  }
  return table;
}

Ref<String> TextTable::text(u32 i) const {
  return i < texts_.size() ? texts_[i] : String::create("<undefined>");
}

Ref<String> catalogText(u32 i) {
  Ref<TextTable> t = textCatalog;
  return t ? t->text(i) : String::create("<undefined>");
}

}  // namespace Orvane14
