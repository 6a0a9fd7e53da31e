// Tests of the file layer's reader and writer on POSIX: every failure comes back as the error
// value of the failed call, with the file's path, and nothing is raised.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "os/FileSys.h"
#include "os/SysCalls.h"

namespace cm {
namespace {

namespace fs = std::filesystem;

// Runs the file reader and writer on real files in a temporary folder and compares what they
// report with the expected error or bytes. The fixture makes the folder with a 12-byte file named
// mail in it and removes both afterwards. One test walks a table of failures, some natural and
// some provoked through FaultInjection, whose armed faults outlive a single call and so are reset
// before each row. The other writes a file, closes it and reads the bytes back.
class FileIo : public ::testing::Test {
 protected:
  FileIo() {
    // mkdtemp replaces the six X characters in place, so it needs a buffer it may write to, and
    // tmpl holds the real name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "cm-fileio-XXXXXX").string();
    Dir = mkdtemp(tmpl.data()) ? tmpl : "";
    std::ofstream(Dir / "mail") << "From a\nbody\n";
  }
  ~FileIo() override {
    FaultInjection::Reset();
    // With an error_code, remove_all stores a failure there and does not throw it out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }

  fs::path Dir;
};

TEST_F(FileIo, FailuresComeBackAsTheFailedCallWithThePath) {
  const fs::path mail = Dir / "mail";
  const fs::path out = Dir / "out";
  struct Case {
    const char* why;
    const char* fault;  // the call made to fail with EIO, or nullptr
    // Runs in the loop at the end, once the row's fault is armed; building the table touches no
    // file.
    std::function<TSysError()> act;
    TSysOp op;
    int code;
    fs::path path;
  };
  const Case cases[] = {
      {"a missing file", nullptr, [&] { return ReadWholeFile(Dir / "none", nullptr); },
       TSysOp::Open, ENOENT, Dir / "none"},
      {"a read that fails", "read",
       [&] {
         TByteBuffer bytes;
         return ReadWholeFile(mail, &bytes);
       },
       TSysOp::Read, EIO, mail},
      {"a reader read before it is open", nullptr,
       [&] {
         TFileReader r;
         char c;
         return r.Read(&c, 1).Error;
       },
       TSysOp::Read, EBADF, fs::path()},
      {"a reader's read", "read",
       [&] {
         TFileReader r;
         if (TSysError e = r.Open(mail); !e.Ok()) return e;
         char buf[4];
         return r.Read(buf, sizeof buf).Error;
       },
       TSysOp::Read, EIO, mail},
      {"a writer in a missing folder", nullptr,
       [&] {
         TFileWriter w;
         return w.Create(Dir / "no" / "out");
       },
       TSysOp::Create, ENOENT, Dir / "no" / "out"},
      {"a new file over an existing one", nullptr,
       [&] {
         TFileWriter w;
         return w.CreateNew(mail);
       },
       TSysOp::Create, EEXIST, mail},
      {"a write that fails at the flush", "write",
       [&] {
         TFileWriter w;
         // If this setup step fails, its own error comes back and the comparison of Op shows it,
         // since Create is not the expected Write.
         if (TSysError e = w.Create(out); !e.Ok()) return e;
         if (TSysError e = w.Write("x"); !e.Ok()) return e;
         return w.Flush(false);
       },
       TSysOp::Write, EIO, out},
      {"a sync that fails", "fsync",
       [&] {
         TFileWriter w;
         if (TSysError e = w.Create(out); !e.Ok()) return e;
         return w.Flush(true);
       },
       TSysOp::Sync, EIO, out},
      {"the last bytes at the close", "write",
       [&] {
         TFileWriter w;
         if (TSysError e = w.Create(out); !e.Ok()) return e;
         if (TSysError e = w.Write("x"); !e.Ok()) return e;
         return w.Close();
       },
       TSysOp::Write, EIO, out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FaultInjection::Reset();
    if (c.fault) FaultInjection::FailNth(c.fault, 1, EIO);
    const TSysError error = c.act();
    EXPECT_EQ(error.Op, c.op);
    EXPECT_EQ(error.Code, c.code);
    EXPECT_EQ(error.Path, c.path);
  }
}

TEST_F(FileIo, ReaderAndWriterCarryTheBytes) {
  TFileWriter w;
  ASSERT_TRUE(w.Create(Dir / "out").Ok());
  const std::string big(200 * 1024, 'b');  // past the writer's buffer: written at once
  ASSERT_TRUE(w.Write("head\n").Ok());
  ASSERT_TRUE(w.Write(big).Ok());
  ASSERT_TRUE(w.Close().Ok());
  EXPECT_TRUE(w.Close().Ok());  // closed already: nothing to do

  TFileReader r;
  ASSERT_TRUE(r.Open(Dir / "out").Ok());
  EXPECT_EQ(r.Stamp().Size, 5 + big.size());
  ASSERT_TRUE(r.Seek(5).Ok());
  // Ten bytes more than are left after the seek: one Read call must deliver all 204800 bytes and
  // report that count, not the 204810 asked for.
  std::string got(big.size() + 10, '\0');
  const TSysResult<size_t> n = r.Read(got.data(), got.size());
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(got.substr(0, n.Value), big);
}

}  // namespace
}  // namespace cm
