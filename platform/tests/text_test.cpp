// Printers, conversions, splitting, line readers, streams, logs and INI files.
#include <gtest/gtest.h>

#include "platform/filesys/file.h"
#include "platform/ini/inifile.h"
#include "platform/log/filelog.h"
#include "platform/random/random.h"
#include "platform/stream/stream.h"
#include "platform/sysint/rtc.h"
#include "platform/text/stdio.h"
#include "platform/text/strconv.h"
#include "platform/text/stringutil.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using testsupport::CaptureStrm;

// Checks the text and I/O layers by feeding fixed input through them and comparing exact output
// and return values, and for buffers also the number of calls that reach the stream underneath.
// Output goes into a CaptureStrm, in-memory input comes from a StringInStrm, and tests that need
// files keep them in a TempDir. Several tests rely on scope: an inner block drops its reference to
// a buffer or log before the result is read. The standard output test replaces a shared stream and
// must put the old one back.
TEST(CharPrinter, HexSwitchAppliesToTheNextNumberOnly) {
  auto out = CaptureStrm::create();
  Ref<CharPrinter> p = CharPrinter::create(CharWriter::create(out));
  p->print("n=").hex().print(u32{255}).print(' ').print(u32{255}).print(' ').hex().print(s32{-1})
      .print(' ').print(s64{-12}).print(' ').hex().print(u64{0xABCDEF0123ull}).print(' ').print(true)
      .print(' ').print(String::create("s")).print(' ').print(Ref<String>()).endl();
  EXPECT_EQ(out->text(), "n=FF 255 FFFFFFFF -12 ABCDEF0123 true s \n");
  EXPECT_EQ(out->writes(), 1u);  // the line went out in one piece
  p->print("tail");
  p = nullptr;  // an unfinished line is not lost when the printer goes
  EXPECT_EQ(out->text().substr(out->text().size() - 4), "tail");
}

TEST(CharPrinter, StringPrinterAndStandardOutput) {
  Ref<StringPrinter> sp = StringPrinter::create();
  sp->print("a").endl().print("b");
  // "a" and its line end have already been passed on, while "b" is still in the unfinished line,
  // and both show up.
  EXPECT_EQ(sp->string()->str(), "a\nb");

  auto out = CaptureStrm::create();
  Ref<OutStrm> old = StdIO::stdOut();
  StdIO::setStdOut(out);
  StdIO::stdOutPrinter()->print("x = ").hex().print(u32{10}).endl();
  // Not an ASSERT: a fatal check would return from the test before the old stream is restored.
  EXPECT_TRUE(StdIO::stdOut() == out);
  StdIO::setStdOut(old);
  EXPECT_EQ(out->text(), "x = A\n");
}

TEST(StrConv, TextAndNumbers) {
  EXPECT_EQ(StrConv::str(u32{255}, 16)->str(), "FF");
  EXPECT_EQ(StrConv::str(u64{0})->str(), "0");
  EXPECT_EQ(StrConv::str(s32{-42})->str(), "-42");
  EXPECT_EQ(StrConv::str(kAllOnes64, 16)->str(), "FFFFFFFFFFFFFFFF");

  // value counts only where ok is true. The whole text must be digits of the radix, so a sign, a
  // blank, a prefix or a trailing letter refuses it. 18446744073709551615 is the largest value 64
  // bits hold, and one more is refused instead of wrapping to 0.
  struct Case {
    const char* text;
    u32 radix;
    bool ok;
    u64 value;
  } cases[] = {
      {"123", 10, true, 123},        {"007", 10, true, 7},
      {"ff", 16, true, 255},         {"FF", 16, true, 255},
      {"", 10, false, 0},            {"12a", 10, false, 0},
      {" 1", 10, false, 0},          {"-1", 10, false, 0},
      {"0x10", 16, false, 0},        {"18446744073709551615", 10, true, kAllOnes64},
      {"18446744073709551616", 10, false, 0},
  };
  for (const auto& c : cases) {
    // No row expects 99, so finding it afterwards proves that a refused text left the output
    // untouched.
    u64 v = 99;
    EXPECT_EQ(StrConv::num(String::create(c.text), &v, c.radix), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 99u) << c.text;
  }
  u32 v32 = 0;
  // 4294967296 is 2 to the 32nd, one more than a u32 holds.
  EXPECT_FALSE(StrConv::num(String::create("4294967296"), &v32));
  s32 s = 0;
  // The signed range is lopsided: -2147483648 fits, while the same digits without the sign are one
  // too many.
  EXPECT_TRUE(StrConv::num(String::create("-2147483648"), &s));
  EXPECT_EQ(s, INT32_MIN);
  EXPECT_FALSE(StrConv::num(String::create("2147483648"), &s));
}

TEST(StringUtil, SplitGroupsDoubleQuotes) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"vortaly -MODE:D2I  -SRCDRV:0", {"vortaly", "-MODE:D2I", "-SRCDRV:0"}},
      {"-DSTDIR:\"my images\" -X", {"-DSTDIR:my images", "-X"}},
      {"\"a b\"c d", {"a bc", "d"}},
      {"x \"\" y", {"x", "", "y"}},
      {"  \t ", {}},
      {"\"open quote", {"open quote"}},
      {"a\\\"b C:\\x\\y\\ z", {"a\"b", "C:\\x\\y\\", "z"}},
      {"\"a\\\\\" b", {"a\\", "b"}},
  };
  for (const auto& c : cases) {
    auto words = StringUtil::split(String::create(c.text));
    // Fatal on a mismatch, because the loop below uses this count to index the expected words.
    ASSERT_EQ(words->count(), c.words.size()) << c.text;
    for (u32 i = 0; i < words->count(); ++i) EXPECT_EQ(words->at(i)->str(), c.words[i]) << c.text;
  }
}

// A blank line comes back as an empty string, not null, so the loop ends only at the end of the
// input. The last line needs no line end to be returned.
TEST(CharReader, LinesWithoutCarriageReturns) {
  auto r = CharReader::create(testsupport::StringInStrm::create("one\r\ntwo\n\nlast", 3));
  std::vector<std::string> lines;
  while (Ref<String> l = r->readLine()) lines.push_back(l->str());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "last"}));
}

TEST(Buffers, OutBufferWritesWhatItHoldsWhenReleased) {
  auto out = CaptureStrm::create();
  {
    Ref<OutBuffer> b = OutBuffer::create(out, 8);
    EXPECT_EQ(b->write("abc", 3), 3u);
    EXPECT_EQ(b->write("defgh", 5), 5u);
    // 3 and 5 bytes fill the 8-byte buffer exactly, and a full buffer alone does not yet cause a
    // write.
    EXPECT_EQ(out->text(), "");
    EXPECT_EQ(b->write("0123456789", 10), 10u);  // larger than the buffer: drained, then passed through
    EXPECT_EQ(out->text(), "abcdefgh0123456789");
    b->write("zz", 2);
  }
  EXPECT_EQ(out->text(), "abcdefgh0123456789zz");

  std::string data(10000, 'q');
  // The 26-letter cycle does not divide the 4096-byte block, so a lost, repeated or swapped block
  // would change the text.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  auto in = testsupport::StringInStrm::create(data);
  Ref<InBuffer> ib = InBuffer::create(in, 4096);
  std::string got;
  char buf[100];
  while (u32 n = ib->read(buf, sizeof buf)) got.append(buf, n);
  EXPECT_EQ(got, data);
  // 10000 bytes take blocks of 4096, 4096 and 1808, plus one read that finds the end.
  EXPECT_LE(in->reads(), 4u);  // the inner stream saw block reads, not 100 small ones
}

TEST(FileLog, NeverGrowsPastItsLimit) {
  testsupport::TempDir dir;
  std::string path = dir.file("sparsa.log");
  {
    Ref<OutStrm> log = FileLog::out(String::create(path), false, 100);
    std::string line(30, 'x');
    line.back() = '\n';
    // 300 bytes are offered against a limit of 100, yet each write reports success. Three lines
    // make 90 bytes, so the file reaches 100 by taking just part of a line.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(log->write(line.data(), 30), 30u);
  }
  EXPECT_EQ(testsupport::readFile(path).size(), 100u);
  {
    // Appending keeps what is there and counts it against the limit.
    Ref<OutStrm> log = FileLog::out(String::create(path), true, 120);
    // 100 bytes are already there, so only 20 of these 31 fit under the limit of 120.
    log->write("0123456789012345678901234567890", 31);
  }
  EXPECT_EQ(testsupport::readFile(path).size(), 120u);
  {
    // Without appending, the old 120 bytes are dropped first.
    Ref<OutStrm> log = FileLog::out(String::create(path), false, 1000);
    log->write("new\n", 4);
  }
  EXPECT_EQ(testsupport::readFile(path), "new\n");
  Ref<OutStrm> broken = FileLog::out(String::create(dir.file("no/such/dir/x.log")), false, 100);
  ASSERT_TRUE(broken);  // a stream that discards, never null
  EXPECT_EQ(broken->write("abc", 3), 3u);
}

TEST(IniFile, SectionsAndKeysInFileOrderWithRawValues) {
  testsupport::TempDir dir;
  std::string path = dir.file("vortaly.i18n.txt");
  testsupport::writeFile(path,
                         "; catalogue\n"
                         "[en]\n"
                         "2 = \"second\"\r\n"
                         "0=\"zero = nil\"\n"
                         "1 = \"\"\n"
                         "\n"
                         "[DE]\n"
                         "0 = \"null\"\n"
                         "broken line\n"
                         "0 = \"again\"\n");
  Ref<IniFile> ini = IniFile::create(String::create(path));
  ASSERT_TRUE(ini);
  ASSERT_EQ(ini->sectionCount(), 2u);
  EXPECT_EQ(ini->sectionName(1)->str(), "DE");
  // The keys come back as 2, 0, 1, the order of the lines and not a sorted one.
  ASSERT_EQ(ini->keyCount("en"), 3u);
  EXPECT_EQ(ini->keyAt("en", 0)->str(), "2");
  EXPECT_EQ(ini->keyAt("en", 1)->str(), "0");
  EXPECT_EQ(ini->keyAt("en", 2)->str(), "1");
  EXPECT_FALSE(ini->keyAt("en", 3));
  // The value starts after the first equals sign, so the later one belongs to it, and the quotes
  // are kept.
  EXPECT_EQ(ini->value("en", "0")->str(), "\"zero = nil\"");
  EXPECT_EQ(ini->value("en", "2")->str(), "\"second\"");
  EXPECT_EQ(ini->value("en", "1")->str(), "\"\"");
  // The key 0 appears twice in this section, and the lookup gives the first.
  EXPECT_EQ(ini->value("de", "0")->str(), "\"null\"");  // names without regard to case
  EXPECT_EQ(ini->keyCount("de"), 2u);
  EXPECT_FALSE(ini->value("de", "2"));
  EXPECT_FALSE(ini->value("fr", "0"));
  EXPECT_FALSE(IniFile::create(String::create(dir.file("missing.txt"))));
}

TEST(Random, SeededSequencesRepeatAndStayInBounds) {
  Ref<RandomInt> a = Random::create(), b = Random::create();
  a->seed(1234);
  b->seed(1234);
  bool sawTop = false;
  for (int i = 0; i < 2000; ++i) {
    u32 x = a->next(255);
    EXPECT_EQ(x, b->next(255));
    EXPECT_LE(x, 255u);
    // The seed is fixed, so whether 255 turns up does not vary between runs.
    sawTop |= x == 255;  // the bound itself is drawn
  }
  EXPECT_TRUE(sawTop);
  EXPECT_EQ(a->next(0), 0u);
  Ref<RandomInt> c = Random::create(), d = Random::create();
  // Unseeded generators must not share a sequence.
  EXPECT_NE(c->next(kAllOnes32) ^ c->next(kAllOnes32), d->next(kAllOnes32) ^ d->next(kAllOnes32));
}

TEST(RTC, ReadsAPlausibleLocalDate) {
  u32 y, mo, d, h, mi, s;
  Ref<RTC> rtc = RTC::create();
  rtc->date(&y, &mo, &d);
  rtc->time(&h, &mi, &s);
  EXPECT_GE(y, 2024u);
  EXPECT_TRUE(mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h < 24 && mi < 60 && s < 60);
}

TEST(File, PositionedReadWriteAndSize) {
  testsupport::TempDir dir;
  std::string path = dir.file("f.bin");
  EXPECT_FALSE(File::open(String::create(path), false));
  Ref<File> f = File::create(String::create(path));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->write("hello world", 11), 11u);
  f->setPosition(6);
  char buf[16] = {};
  // 16 bytes are asked for but only 5 remain after position 6. The zero-filled buffer supplies the
  // terminator that the string comparison needs.
  EXPECT_EQ(f->read(buf, 16), 5u);
  EXPECT_STREQ(buf, "world");
  EXPECT_TRUE(f->setSize(4096));
  EXPECT_EQ(f->size(), 4096u);
  // Opened while f is still open, and for reading only, so writing and resizing are both refused.
  Ref<File> ro = File::open(String::create(path), false);
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->write("x", 1), 0u);
  EXPECT_FALSE(ro->setSize(1));
  EXPECT_FALSE(File::open(String::create(dir.path()), false));  // a directory is not a file
}
