// Scan benchmark: loads and indexes one mail file, printing the counts (time it from outside
// with /usr/bin/time -v; see bench/scan_bench.sh).
#include <chrono>
#include <cstdio>

#include "env/UserError.h"
#include "env/UserFiles.h"
#include "os/FileSys.h"
#include "repair/MailScan.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MAILFILE\n", argv[0]);
    return 2;
  }
  try {
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::time_point a, Clock::time_point b) {
      return std::chrono::duration<double, std::milli>(b - a).count();
    };
    auto t0 = Clock::now();
    cm::TByteBuffer bytes = cm::ReadWholeFileBuffer(argv[1]);
    auto t1 = Clock::now();
    cm::TMailText text;
    text.Assign(std::move(bytes));
    auto t2 = Clock::now();
    uint32_t mails = 0;
    auto index = cm::BuildEncIndex(text, &mails);
    auto t3 = Clock::now();
    std::fprintf(stderr, "read %.0f ms, split %.0f ms, index %.0f ms\n", ms(t0, t1), ms(t1, t2),
                 ms(t2, t3));
    std::printf("lines %zu mails %u sections %zu\n", text.Count(), mails, index.size());
    // The scan with its look inside encoded mail parts.
    auto t4 = Clock::now();
    const cm::TMailIndex scanned = cm::ScanMailFile(argv[1]);
    std::fprintf(stderr, "scan %.0f ms\n", ms(t4, Clock::now()));
    std::printf("inside %zu\n", cm::EncodedSectionCount(scanned));
  } catch (const cm::TUserError& e) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return 1;
  }
  return 0;
}
