#include "platform/file_digest.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/file.h"
#include "testing/temp_dir.h"

namespace {

platform::Sha256Digest digest_of(const std::string& content) {
  return platform::sha256(std::as_bytes(std::span(content.data(), content.size())));
}

// A write through a shared writable mapping to a page that is dirty already
// changes the bytes and leaves the file's identity as it was (the times are
// set when a clean page is first written): no digest of a file that is open
// for writing is remembered, so every one is read anew.
TEST(LinuxFileDigestsTest, AWriteThroughAMappingIsNeverMissed) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "engine";
  std::string content(8192, 'a');
  ASSERT_TRUE(platform::write_file_durably(file, content));
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* mapped = ::mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);  // the mapping keeps the file open for writing
  ASSERT_NE(mapped, MAP_FAILED);
  auto* bytes = static_cast<char*>(mapped);
  bytes[0] = content[0] = 'b';  // the page is dirty from here on

  platform::FileDigests digests;
  for (char next : {'c', 'd'}) {
    SCOPED_TRACE(next);
    auto digest = digests.digest(file);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, digest_of(content));
    bytes[1] = content[1] = next;
  }
  EXPECT_EQ(*digests.digest(file), digest_of(content));
  EXPECT_EQ(digests.readings(), 3u);
  ::munmap(mapped, content.size());
}

// Remembered under a read lease: anyone opening the file for writing breaks
// it (and goes on at once), and the next digest reads the file again even
// when nothing was written and the identity is the same.
TEST(LinuxFileDigestsTest, AnOpeningForWritingMakesTheNextDigestReadTheFile) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "engine";
  ASSERT_TRUE(platform::write_file_durably(file, "engine"));
  platform::FileDigests digests;
  ASSERT_TRUE(digests.digest(file));
  ASSERT_TRUE(digests.digest(file));
  ASSERT_EQ(digests.readings(), 1u) << "remembered under its lease";

  const auto identity = platform::file_identity(file);
  for (int flags : {O_WRONLY, O_RDWR}) {
    SCOPED_TRACE(flags);
    const std::size_t readings = digests.readings();
    const int writer = ::open(file.c_str(), flags | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ::close(writer);
    ASSERT_EQ(platform::file_identity(file)->changed, identity->changed);
    EXPECT_EQ(*digests.digest(file), digest_of("engine"));
    EXPECT_EQ(digests.readings(), readings + 1);
    // Remembered again under a new lease.
    EXPECT_TRUE(digests.digest(file));
    EXPECT_EQ(digests.readings(), readings + 1);
  }
}

// A caller that comes while another reads the file (the connect while the
// start-up reading runs) waits for that reading and finds its digest: the
// file is read once.
TEST(LinuxFileDigestsTest, ACallerDuringAReadingWaitsForItAndReadsNothing) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "engine";
  ASSERT_TRUE(platform::write_file_durably(file, "engine"));
  std::promise<void> reading;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> reads{0};
  platform::FileDigests digests([&](const std::filesystem::path& path) {
    if (reads.fetch_add(1) == 0) {
      reading.set_value();
      released.wait();
    }
    return platform::hash_file_with_identity(path);
  });
  Result<platform::Sha256Digest> first = Error{"not read"};
  Result<platform::Sha256Digest> second = Error{"not read"};
  std::thread first_caller([&] { first = digests.digest(file); });
  reading.get_future().wait();
  std::promise<void> calling;
  std::thread second_caller([&] {
    calling.set_value();
    second = digests.digest(file);
  });
  calling.get_future().wait();
  release.set_value();
  first_caller.join();
  second_caller.join();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*first, digest_of("engine"));
  EXPECT_EQ(*second, digest_of("engine"));
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(digests.readings(), 1u);
}

}  // namespace
