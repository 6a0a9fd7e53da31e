// Reads the executable resources back from a program that carries them: manifest, icon, version.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// Returns the bytes of one resource of this program; empty when it is missing.
std::string ResourceBytes(const wchar_t* name, const wchar_t* type) {
  HRSRC res = FindResourceW(nullptr, name, type);
  if (!res) return {};
  HGLOBAL data = LoadResource(nullptr, res);
  const char* p = static_cast<const char*>(LockResource(data));
  return p ? std::string(p, SizeofResource(nullptr, res)) : std::string();
}

BOOL CALLBACK CountName(HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) {
  ++*reinterpret_cast<int*>(count);
  return TRUE;
}

TEST(Resources, ManifestAsksForVisualStylesNoElevationAndPerMonitorDpi) {
  std::string manifest = ResourceBytes(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_FALSE(manifest.empty());
  for (
      const char* part : {
          R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
          R"(publicKeyToken="6595b64144ccf1df")",
          R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
          R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">True/PM</dpiAware>)",
      }) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
  // Exactly one manifest: a toolchain default must not sit beside ours.
  int count = 0;
  EnumResourceNamesW(nullptr, MAKEINTRESOURCEW(24), CountName, reinterpret_cast<LONG_PTR>(&count));
  EXPECT_EQ(count, 1);
}

#pragma pack(push, 2)
struct TGroupIconEntry {
  BYTE Width, Height, ColorCount, Reserved;
  WORD Planes, BitCount;
  DWORD BytesInRes;
  WORD Id;
};
struct TGroupIconDir {
  WORD Reserved, Type, Count;
  TGroupIconEntry Entries[1];
};
#pragma pack(pop)

TEST(Resources, MainIconIsOne32By32ImageIn24BitColour) {
  std::string group = ResourceBytes(L"MAINICON", MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_GE(group.size(), sizeof(TGroupIconDir));
  const auto* dir = reinterpret_cast<const TGroupIconDir*>(group.data());
  EXPECT_EQ(dir->Type, 1);
  ASSERT_EQ(dir->Count, 1);
  EXPECT_EQ(dir->Entries[0].Width, 32);
  EXPECT_EQ(dir->Entries[0].Height, 32);
  EXPECT_EQ(dir->Entries[0].BitCount, 24);
  // The image itself: a DIB of 32 x 32 pixels (height doubled for the mask), 24 bits each.
  // (Loading it as an icon would make Wine start a desktop process, which outlives the test.)
  std::string image = ResourceBytes(MAKEINTRESOURCEW(dir->Entries[0].Id), MAKEINTRESOURCEW(3));
  EXPECT_EQ(image.size(), dir->Entries[0].BytesInRes);
  ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER));
  const auto* dib = reinterpret_cast<const BITMAPINFOHEADER*>(image.data());
  EXPECT_EQ(dib->biWidth, 32);
  EXPECT_EQ(dib->biHeight, 64);
  EXPECT_EQ(dib->biBitCount, 24);
  EXPECT_EQ(image.size(), sizeof(BITMAPINFOHEADER) + 32 * 32 * 3 + 32 * 4);  // colours + mask
}

// Returns a string value of the version block, or "<missing>".
std::wstring VersionString(const std::vector<char>& block, const wchar_t* name) {
  void* value = nullptr;
  UINT len = 0;
  std::wstring path = std::wstring(L"\\StringFileInfo\\040904E4\\") + name;
  if (!VerQueryValueW(block.data(), path.c_str(), &value, &len) || !value) return L"<missing>";
  return static_cast<const wchar_t*>(value);
}

TEST(Resources, VersionBlockIsUsEnglishVersionOnePointZero) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(self, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(self, 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);  // 1.0
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);  // .0.0
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &len));
  ASSERT_GE(len, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 1252);

  EXPECT_EQ(VersionString(block, L"FileVersion"), L"1.0.0.0");
  EXPECT_EQ(VersionString(block, L"ProductVersion"), L"1.0");
  EXPECT_EQ(VersionString(block, L"FileDescription"), L"Repair encrypted mail file");
}

}  // namespace
