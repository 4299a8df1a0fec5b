/*
 * Checks the helpers that cut, split, join and upper-case file names, using tables of inputs and
 * exact results. Most helpers take a rule set: DosNames applies length limits and code page 437
 * letters, while HostNames leaves long names and bytes above ASCII as they are, so many tables run
 * under both. The tests share no state, and a failing row is identified by the input printed after
 * the comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/names.h"

namespace {

struct TextCase {
  std::string In;
  std::string Expected;
};

// Name is the file that was found and Pattern the output name with wildcards; Expected is the name
// merged from both.
struct PairCase {
  std::string Name;
  std::string Pattern;
  std::string Expected;
};

TEST(MergeWildcards, DosNames) {
  const std::vector<PairCase> cases = {
      {"PIC.TGA", "*.GIF", "PIC.GIF"},
      {"PICTURE1.TGA", "?????X.*", "PICTUX.TGA"},
      {"PIC.TGA", "^*X.GIF", "*X.GIF"},
      {"PIC.TGA", "*", "PIC.TGA"},
      {"PIC.TGA", "NEW.*", "NEW.TGA"},
      {"PICTURE.TGA", "*1.GIF", "PICTURE1.GIF"},
      {"README", "*.*", "README.E"},  // the extension's source stops at the last character
      {"PIC.TGA", "OUT", "OUT.T"},    // the pattern's last character serves again
      {"PICTURE.TGA", "#*.GIF", "ICTURE.GIF"},
      {"PIC.TGA", "????X.GIF", "PICX.GIF"},  // "?" past the source emits nothing
      {"PIC.TGA", "AB^.GIF", "AB.GIF"},      // "^" at the end of a part emits nothing
      {"PIC.TGA", "LONGERNAME.GIFS", "LONGERNA.GIF"},
      {"PIC.TGA", ".*", ".TGA"},
      {"HOLIDAY_PHOTO.TGA", "*.GIF", "HOLIDAY_.GIF"},  // found name cut to 12 first
      {"PIC.TGA", "", "."},                            // no pattern character to read
  };
  for (const auto& c : cases)
    EXPECT_EQ(MergeWildcards(c.Name, c.Pattern, DosNames), c.Expected) << c.Name << " with " << c.Pattern;
}

// The wildcards work as above, including the reused last character in README.E; just the length
// cuts are gone.
TEST(MergeWildcards, HostNames) {
  const std::vector<PairCase> cases = {
      {"HOLIDAY_PHOTO.TGA", "*.GIF", "HOLIDAY_PHOTO.GIF"},
      {"PIC.TGA", "LONGERNAME.GIFS", "LONGERNAME.GIFS"},
      {"PICTURE1.TGA", "?????X.*", "PICTUX.TGA"},
      {"README", "*.*", "README.E"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MergeWildcards(c.Name, c.Pattern, HostNames), c.Expected) << c.Name << " with " << c.Pattern;
}

TEST(KeepLastDot, KeepsFirstAndLastDotOfLastComponent) {
  // What lies between the first and the last dot goes, so PIC.X.Y.TGA becomes PIC.TGA. A dot in a
  // directory is left alone, and ".A.B" keeps an empty base.
  const std::vector<TextCase> cases = {
      {"PIC.X.Y.TGA", "PIC.TGA"},     {"A.B", "A.B"},   {"PIC", "PIC"},
      {"C:\\A.B\\X.Y.Z", "C:\\A.B\\X.Z"}, {"D:X.Y.Z", "D:X.Z"}, {".A.B", ".B"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KeepLastDot(c.In, DosNames), c.Expected) << c.In;
}

TEST(KeepLastDot, CutsToPathLength) {
  std::string longName(90, 'A');
  // The cut applies even when there is no dot to remove.
  EXPECT_EQ(KeepLastDot(longName, DosNames), std::string(79, 'A'));
  EXPECT_EQ(KeepLastDot(longName, HostNames), longName);
}

// A dot in a directory does not count as an extension, so DIR.X\PIC still gets one, and an empty
// name becomes the bare extension.
TEST(DefaultExtension, AddsOnlyWithoutExtensionDot) {
  struct Case {
    std::string Name, Ext, Expected;
  };
  const std::vector<Case> cases = {
      {"PIC", "TGA", "PIC.TGA"},
      {"PIC.", "TGA", "PIC."},  // an empty extension is an extension
      {"PIC.GIF", "TGA", "PIC.GIF"},
      {"DIR.X\\PIC", "TGA", "DIR.X\\PIC.TGA"},
      {"", "GIF", ".GIF"},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultExtension(c.Name, c.Ext, DosNames), c.Expected) << c.Name;
}

TEST(DefaultExtension, BackslashIsLookedForWithinTheNameLimit) {
  // The 64 letters make the backslash the 65th character after the dot, one past the limit. The
  // DOS rules miss it, take the dot for the start of an extension and add nothing; the host rules
  // see it and add .TGA.
  std::string name = "X." + std::string(64, 'N') + "\\P";
  EXPECT_EQ(DefaultExtension(name, "TGA", DosNames), name);
  EXPECT_EQ(DefaultExtension(name, "TGA", HostNames), name + ".TGA");
}

TEST(FindExtensionDot, FlagAndPosition) {
  struct Case {
    std::string Name;
    bool Found;
    size_t Position;
  };
  // Positions count from 1. DIR.X\PIC reports position 4 although Found is false, because its last
  // dot belongs to the directory, so a caller has to test Found and not the position.
  const std::vector<Case> cases = {
      {"PIC.TGA", true, 4}, {"A.B.C", true, 4}, {"PIC", false, 0}, {"DIR.X\\PIC", false, 4}, {"PIC.", true, 4},
  };
  for (const auto& c : cases) {
    ExtensionDot dot = FindExtensionDot(c.Name, DosNames);
    EXPECT_EQ(dot.Found, c.Found) << c.Name;
    EXPECT_EQ(dot.Position, c.Position) << c.Name;
  }
}

TEST(ExtensionOf, AtMostThreeCharactersOnEveryHost) {
  // The limit of three holds under the host rules too, unlike the other cuts. "PIC." and "PIC"
  // both give an empty text; FindExtensionDot tells them apart.
  const std::vector<TextCase> cases = {
      {"NAME.TGAX", "TGA"}, {"DIR.X\\NAME", ""}, {"PIC", ""}, {"PIC.", ""}, {"C:\\D\\P.GI", "GI"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtensionOf(c.In, DosNames), c.Expected) << c.In;
    EXPECT_EQ(ExtensionOf(c.In, HostNames), c.Expected) << c.In;
  }
}

TEST(NameOf, TextAfterLastSeparator) {
  const std::vector<TextCase> cases = {
      {"C:\\DIR\\PIC.TGA", "PIC.TGA"}, {"C:PIC.TGA", "PIC.TGA"}, {"PIC.TGA", "PIC.TGA"}, {"C:\\DIR\\", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NameOf(c.In, DosNames), c.Expected) << c.In;
  std::string longName(70, 'A');
  // The 64 character limit counts from after the separator, so the leading backslash uses up none
  // of it.
  EXPECT_EQ(NameOf("\\" + longName, DosNames), std::string(64, 'A'));
  EXPECT_EQ(NameOf("\\" + longName, HostNames), longName);
}

TEST(DirectoryOf, KeepsRootsAndDrives) {
  // The separator before the name is dropped, except where it is the root: "C:\NAME" gives "C:\",
  // but "C:\DIR\NAME" gives "C:\DIR".
  const std::vector<TextCase> cases = {
      {"NAME", ""},           {"\\NAME", "\\"},   {"C:\\NAME", "C:\\"}, {"C:\\DIR\\NAME", "C:\\DIR"},
      {"C:NAME", "C:"},       {"DIR\\SUB\\", "DIR\\SUB"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectoryOf(c.In), c.Expected) << c.In;
}

TEST(WithBackslash, AppendsUnlessEmptyOrSeparatorAtEnd) {
  // "C:" stays as it is, since "C:\" would mean the root of the drive and not its current
  // directory. An empty text stays empty for the same reason: a backslash would turn it into the
  // root.
  const std::vector<TextCase> cases = {
      {"C:", "C:"}, {"C:\\DIR\\", "C:\\DIR\\"}, {"C:\\DIR", "C:\\DIR\\"}, {"", ""}, {"DIR", "DIR\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithBackslash(c.In), c.Expected) << c.In;
}

TEST(ShortName83, DosCutsHostKeeps) {
  // The last dot splits the name, so in A.B.CDEF the base is "A.B" and just CDEF is cut.
  // ".PROFILE" has an empty base and loses all but three letters.
  const std::vector<TextCase> cases = {
      {"LONGFILENAME.TGAX", "LONGFILE.TGA"}, {"SHORT.GI", "SHORT.GI"}, {"LONGFILENAME", "LONGFILE"},
      {"A.B.CDEF", "A.B.CDE"},               {".PROFILE", ".PRO"},     {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortName83(c.In, DosNames), c.Expected) << c.In;
    EXPECT_EQ(ShortName83(c.In, HostNames), c.In) << c.In;
  }
}

TEST(ShortPath83, DosCutsEveryComponentHostKeeps) {
  // Directories are cut like the file name, while drive and separators stay in place.
  const std::vector<TextCase> cases = {
      {"C:\\LONGDIRECTORY\\LONGFILENAME.TGA", "C:\\LONGDIRE\\LONGFILE.TGA"},
      {"LONGDIRECTORY\\X.Y", "LONGDIRE\\X.Y"},
      {"\\VERYLONGNAME.TEXT", "\\VERYLONG.TEX"},
      {"D:LONGFILENAME", "D:LONGFILE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortPath83(c.In, DosNames), c.Expected) << c.In;
    EXPECT_EQ(ShortPath83(c.In, HostNames), c.In) << c.In;
  }
}

TEST(UpperChar, CodePage437Table) {
  // (in, out) for 81h..A7h as the code page 437 rule gives them.
  const std::vector<std::pair<uint8_t, uint8_t>> cases = {
      {0x81, 0x9A}, {0x82, 0x90}, {0x83, 0x41}, {0x84, 0x8E}, {0x85, 0x41}, {0x86, 0x8F}, {0x87, 0x80},
      {0x88, 0x45}, {0x89, 0x45}, {0x8A, 0x45}, {0x8B, 0x49}, {0x8C, 0x49}, {0x8D, 0x49}, {0x8E, 0x8E},
      {0x8F, 0x8F}, {0x90, 0x90}, {0x91, 0x92}, {0x92, 0x92}, {0x93, 0x4F}, {0x94, 0x99}, {0x95, 0x4F},
      {0x96, 0x55}, {0x97, 0x55}, {0x98, 0x59}, {0x99, 0x99}, {0x9A, 0x9A}, {0x9B, 0x9B}, {0x9C, 0x9C},
      {0x9D, 0x9D}, {0x9E, 0x9E}, {0x9F, 0x9F}, {0xA0, 0x41}, {0xA1, 0x49}, {0xA2, 0x4F}, {0xA3, 0x55},
      {0xA4, 0xA5}, {0xA5, 0xA5}, {0xA6, 0x41}, {0xA7, 0x4F},
      // outside the table
      {0x80, 0x80}, {0xA8, 0xA8}, {0xE1, 0xE1}, {0xFF, 0xFF},
      {'a', 'A'}, {'z', 'Z'}, {'A', 'A'}, {'`', '`'}, {'{', '{'}, {'5', '5'},
  };
  // The cast makes a failure print the code in hex; a uint8_t would be printed as a character. The
  // rows for the characters next to 'a' and 'z' catch a range that is one too wide.
  for (const auto& [in, out] : cases) EXPECT_EQ(UpperChar(in, DosNames), out) << std::hex << int(in);
}

TEST(UpperChar, HostChangesOnlyAsciiLetters) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int c = 0; c < 256; ++c) {
    uint8_t expected = (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : static_cast<uint8_t>(c);
    EXPECT_EQ(UpperChar(static_cast<uint8_t>(c), HostNames), expected) << c;
  }
}

TEST(UpperCase, WholeTextSameLength) {
  EXPECT_EQ(UpperCase("h\x84LLo", DosNames), "H\x8E" "LLO");
  EXPECT_EQ(UpperCase("h\x84LLo", HostNames), "H\x84LLO");
  // The literal is split because a hex escape swallows every hex digit after it, and the "a" of
  // "ais" is one. The two bytes above ASCII must come through unchanged, or a UTF-8 name would be
  // damaged.
  EXPECT_EQ(UpperCase("fran\xC3\xA7" "ais.tga", HostNames), "FRAN\xC3\xA7" "AIS.TGA");
  EXPECT_EQ(UpperCase("", DosNames), "");
}

TEST(NumberText, SignedDecimal) {
  // INT32_MIN is here because its positive value, 2147483648, does not fit into an int32_t, so a
  // conversion that simply negates would overflow.
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {0, "0"}, {-100, "-100"}, {256, "256"}, {INT32_MIN, "-2147483648"}, {INT32_MAX, "2147483647"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(NumberText(value), text);
}

}  // namespace
