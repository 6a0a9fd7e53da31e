// Tests of the file layer's calls on POSIX: listing, what a name holds, sizes, making and
// removing folders, the copy of a file; links are looked at, never followed, and failures come
// back as error values.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "TestFiles.h"
#include "os/FileSys.h"
#include "os/SysCalls.h"

namespace cm {
namespace {

namespace fs = std::filesystem;

// Builds small trees of files, folders, links and a FIFO in a scratch folder, calls the file layer
// on them and checks the returned values, or what is left on disk. Results carry either a value or
// an error with its code, and in several tests its operation and path. Failures the disk would not
// give by itself come from FaultInjection, which the destructor resets so that no armed fault
// reaches the next test. The last test stands outside the fixture with a scratch folder of its
// own.
class FolderCalls : public ::testing::Test {
 protected:
  ~FolderCalls() override { FaultInjection::Reset(); }
  void Write(const fs::path& p, const std::string& bytes) { test::WriteBytes(p, bytes); }

  test::TScratchDir Scratch{"cm-folder-"};
  // Initialised after Scratch because members are built in the order of their declaration; placed
  // first, it would ask an object not yet built for its path.
  fs::path Dir = Scratch.Path();
};

TEST_F(FolderCalls, ListingNamesEachKindWithoutFollowingLinks) {
  Write(Dir / "mail", "x");
  fs::create_directory(Dir / "sub");
  fs::create_directory_symlink(Dir / "sub", Dir / "to-sub");
  fs::create_symlink(Dir / "nowhere", Dir / "dangling");
  ASSERT_EQ(mkfifo((Dir / "fifo").c_str(), 0600), 0);

  const TSysResult<std::vector<TFolderEntry>> list = ListFolder(Dir);
  ASSERT_TRUE(list.Ok());
  // A folder is listed in no fixed order, so the map sorts the entries before the comparison. A
  // "." or ".." in the list would show up as an extra key.
  std::map<std::string, TNameKind> got;
  for (const TFolderEntry& e : list.Value) got[e.Name.string()] = e.Kind;
  const std::map<std::string, TNameKind> want = {{"mail", TNameKind::File},
                                                 {"sub", TNameKind::Folder},
                                                 {"to-sub", TNameKind::Link},
                                                 {"dangling", TNameKind::Link},
                                                 {"fifo", TNameKind::Other}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ListFolder(Dir / "sub").Value.empty());
}

TEST_F(FolderCalls, ListingFailuresComeBackWithWhatWasRead) {
  Write(Dir / "file", "x");
  struct Case {
    fs::path Path;
    int Code;
  };
  for (const Case& c : {Case{Dir / "missing", ENOENT}, Case{Dir / "file", ENOTDIR}}) {
    const auto list = ListFolder(c.Path);
    EXPECT_EQ(list.Error.Code, c.Code) << c.Path;
    EXPECT_EQ(list.Error.Op, TSysOp::List);
    EXPECT_EQ(list.Error.Path, c.Path);
  }
  // A read that fails part way: the error, and the entries before it.
  for (const char* name : {"a", "b", "c", "d"}) Write(Dir / name, "x");
  std::filesystem::remove(Dir / "file");
  // Six names are there now, a to d with "." and "..", so the third readdir call is refused while
  // entries are still waiting.
  FaultInjection::FailNth("readdir", 3, EIO);
  const auto list = ListFolder(Dir);
  EXPECT_EQ(list.Error.Code, EIO);
  // Two entries read ("." and ".." among them, in the system's order), the third refused.
  EXPECT_LE(list.Value.size(), 2u);
}

TEST_F(FolderCalls, NameInfoCountsNamesAndStopsAtLinks) {
  Write(Dir / "mail", "hello");
  ASSERT_EQ(link((Dir / "mail").c_str(), (Dir / "second").c_str()), 0);
  fs::create_symlink(Dir / "mail", Dir / "link");
  fs::create_directory(Dir / "sub");

  const auto second = GetNameInfo(Dir / "second");
  ASSERT_TRUE(second.Ok());
  EXPECT_EQ(second.Value.Kind, TNameKind::File);
  EXPECT_EQ(second.Value.Links, 2u);
  EXPECT_EQ(GetNameInfo(Dir / "link").Value.Kind, TNameKind::Link);
  EXPECT_EQ(GetNameInfo(Dir / "sub").Value.Kind, TNameKind::Folder);
  const auto missing = GetNameInfo(Dir / "missing");
  EXPECT_EQ(missing.Error.Code, ENOENT);
  EXPECT_EQ(missing.Error.Op, TSysOp::Stat);
}

TEST_F(FolderCalls, FileSizeFollowsLinksAndRefusesFolders) {
  Write(Dir / "mail", "hello");
  Write(Dir / "empty", "");
  fs::create_symlink(Dir / "mail", Dir / "link");
  fs::create_directory(Dir / "sub");

  EXPECT_EQ(FileSize(Dir / "mail").Value, 5u);
  EXPECT_TRUE(FileSize(Dir / "empty").Ok());
  // 5 is the size of mail, not the length of the path stored in the link.
  EXPECT_EQ(FileSize(Dir / "link").Value, 5u);
  EXPECT_EQ(FileSize(Dir / "sub").Error.Code, EISDIR);
  EXPECT_EQ(FileSize(Dir / "missing").Error.Code, ENOENT);
}

TEST_F(FolderCalls, MakeFolderTakesAFolderThereAndNothingElse) {
  // A cleared umask lets the requested mode through unchanged, so the 0700 below has to come from
  // MakeFolder itself. The old mask returns before the first assertion that could leave the test.
  const mode_t old = umask(0);
  const TSysError made = MakeFolder(Dir / "private", true);
  umask(old);
  ASSERT_TRUE(made.Ok()) << made.Code;
  struct stat st;
  ASSERT_EQ(stat((Dir / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(MakeFolder(Dir / "private", true).Ok()) << "a folder there counts as made";

  Write(Dir / "file", "x");
  fs::create_directory_symlink(Dir / "private", Dir / "link");
  struct Case {
    fs::path Path;
    int Code;
  };
  // A link gets EEXIST even though its target is a folder, and a missing parent is reported as
  // ENOENT rather than created on the way.
  for (const Case& c : {Case{Dir / "file", EEXIST}, Case{Dir / "link", EEXIST},
                        Case{Dir / "missing" / "sub", ENOENT}}) {
    const TSysError error = MakeFolder(c.Path, false);
    EXPECT_EQ(error.Code, c.Code) << c.Path;
    EXPECT_EQ(error.Op, TSysOp::MakeFolder);
  }
}

TEST_F(FolderCalls, RemoveFolderTreeTakesLinksNotTheirTargets) {
  fs::create_directories(Dir / "outside" / "keep");
  Write(Dir / "outside" / "keep" / "file", "x");
  const fs::path tree = Dir / "tree";
  fs::create_directories(tree / "a" / "b");
  Write(tree / "a" / "b" / "plain", "secret");
  Write(tree / "top", "x");
  fs::create_directory_symlink(Dir / "outside", tree / "a" / "to-outside");
  fs::create_symlink(Dir / "outside" / "keep" / "file", tree / "to-file");

  RemoveFolderTree(tree);
  // symlink_status looks at the name itself, so even a dangling link left under it would count as
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(Dir / "outside" / "keep" / "file"));
  RemoveFolderTree(tree);  // nothing there: nothing happens
}

TEST_F(FolderCalls, RemoveFolderTreeGetsPastACallRefusedOnce) {
  // Each of the calls a removal makes, refused once where it hurts most.
  for (const char* call : {"lstat", "opendir", "readdir", "unlink", "rmdir"}) {
    SCOPED_TRACE(call);
    const fs::path tree = Dir / "tree";
    fs::create_directories(tree / "sub");
    Write(tree / "sub" / "plain", "secret");
    FaultInjection::FailNth(call, 1, EIO);
    RemoveFolderTree(tree);
    FaultInjection::Reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  }
}

TEST_F(FolderCalls, AbsolutePathStartsRelativeNamesAtTheCurrentFolder) {
  const fs::path cwd = fs::current_path();
  fs::current_path(Dir);
  const auto relative = AbsolutePath("Mail/../Inbox");
  FaultInjection::FailNth("getcwd", 1, EACCES);
  const auto refused = AbsolutePath("Inbox");
  // The current folder belongs to the whole process, so it is put back before the checks; both
  // relative names have been resolved by now.
  fs::current_path(cwd);
  // canonical is needed because getcwd gives a path with its links resolved, while the temporary
  // folder may be reached through one. The ".." stays as typed: AbsolutePath puts the folder in
  // front and folds nothing away.
  EXPECT_EQ(relative.Value, fs::canonical(Dir) / "Mail/../Inbox");
  EXPECT_EQ(AbsolutePath("/a/b").Value, fs::path("/a/b"));
  EXPECT_EQ(refused.Error.Code, EACCES);
  EXPECT_EQ(AbsolutePath("").Error.Code, EINVAL);
}

// The copy behind the backup is made new: a target that is there already is never overwritten.
TEST(LinkOrCopyFile, RefusesAnExistingTarget) {
  test::TScratchDir scratch;
  const std::string from = scratch / "Inbox", copy = scratch / "copy";
  // The length is given because the text holds a NUL, at which a plain C string would end after 13
  // bytes. The three parts make 10 + 7 + 4 = 21.
  const std::string bytes = std::string("From - a\r\nnul\0x\r\nlast", 21);
  test::WriteBytes(from, bytes);
  ASSERT_EQ(LinkOrCopyFile(from, copy).Code, 0);
  EXPECT_EQ(test::ReadBytes(copy), bytes);
  test::WriteBytes(copy, "other");
  EXPECT_NE(LinkOrCopyFile(from, copy).Code, 0);
  EXPECT_EQ(test::ReadBytes(copy), "other");
}

}  // namespace
}  // namespace cm
