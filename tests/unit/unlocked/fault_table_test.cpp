// Every file-system call on the paths of create, open and checkpoint, failed in turn with each
// error that matters there: the previous vault file stays intact, no temporary file is left, the
// client is poisoned exactly when a checkpoint failed, and opening again gives the last vault that
// was written successfully. An interrupted call is retried and changes nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "transport/messaging.hpp"
#include "unit/two_clients.hpp"
#include "unlocked/snapshot_json.hpp"

namespace tovir::testing {
namespace {

using platform::FsError;
using platform::FsEvent;
using platform::FsHooks;
using platform::FsOp;

// The calls an operation makes, in order (each attempt).
class CallLog : public FsHooks {
 public:
  CallLog() { platform::set_fs_hooks(this); }
  ~CallLog() override { platform::set_fs_hooks(nullptr); }
  Verdict before(const FsEvent& e) noexcept override {
    ops.push_back(e.op);
    return {};
  }
  std::vector<FsOp> ops;
};

// Fails (or interrupts) exactly the `n`-th call attempt.
class FailCall : public FsHooks {
 public:
  FailCall(std::size_t n, Verdict verdict) : n_(n), verdict_(verdict) {
    platform::set_fs_hooks(this);
  }
  ~FailCall() override { platform::set_fs_hooks(nullptr); }
  Verdict before(const FsEvent&) noexcept override { return seen_++ == n_ ? verdict_ : Verdict{}; }

 private:
  std::size_t n_;
  Verdict verdict_;
  std::size_t seen_ = 0;
};

// The faults each call is tried with. An interruption is retried: the call then succeeds.
struct Fault {
  const char* name;
  FsHooks::Verdict verdict;
};
const Fault kFaults[] = {
    {"no space", {true, FsError::NoSpace, false}},
    {"I/O error", {true, FsError::Io, false}},
    {"quota", {true, FsError::Quota, false}},
    {"permission", {true, FsError::Permission, false}},
    {"interrupted", {false, FsError::Other, true}},
};

// One call of a path, and what the operation answers when it fails.
struct Step {
  FsOp op;
  std::optional<CoreError> error;  // none: the failure is not an error of the operation
  bool new_file_in_place = false;   // the failure comes after the new vault replaced the old one
};

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> temporary_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path().string());
  }
  return out;
}

// What opening gives: the snapshot's JSON, or the error's text.
std::string open_outcome(const std::filesystem::path& dir) {
  auto client = open_vault(dir.string(), kUnitPassphrase);
  if (!client) return "error " + client.error().to_text();
  return std::string(*write_snapshot((*client)->snapshot()));
}

std::vector<FsOp> ops_of(const std::vector<Step>& path) {
  std::vector<FsOp> ops;
  for (const Step& s : path) ops.push_back(s.op);
  return ops;
}

const std::vector<Step> kCheckpoint = {
    {FsOp::OpenDirectory, CoreError::operation("vault temporary file")},
    {FsOp::CreateExclusive, CoreError::operation("vault temporary file")},
    {FsOp::Write, CoreError::operation("vault write")},
    {FsOp::SyncFile, CoreError::operation("vault write")},
    {FsOp::Rename, CoreError::operation("vault atomic replacement")},
    {FsOp::SyncDirectory, CoreError::operation("vault atomic replacement"), true},
};

std::size_t rows = 0;

class FaultTable : public TwoClients {};

TEST_F(FaultTable, Checkpoint) {
  {
    CallLog log;
    ASSERT_TRUE(transport::send(*alice_, "logged"));
    EXPECT_EQ(log.ops, ops_of(kCheckpoint));
  }
  const auto dir = alice_dir_.path();
  for (std::size_t i = 0; i < kCheckpoint.size(); ++i) {
    const Step& step = kCheckpoint[i];
    for (const Fault& fault : kFaults) {
      ++rows;
      SCOPED_TRACE(std::to_string(i) + " " + fault.name);
      const std::string before = file_bytes(dir / "vault.tovir");
      alice_.reset();
      const std::string state_before = open_outcome(dir);
      alice_ = must(open_vault(alice_dir_.str(), kUnitPassphrase));
      Result<Bytes> sent;
      {
        FailCall fail(i, fault.verdict);
        sent = transport::send(*alice_, "under a fault");
      }
      EXPECT_TRUE(temporary_files(dir).empty());
      if (fault.verdict.interrupted) {
        ASSERT_TRUE(sent) << sent.error().to_text();
        EXPECT_FALSE(alice_->poisoned());
        continue;
      }
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), *step.error);
      EXPECT_TRUE(alice_->poisoned());
      EXPECT_EQ(ReadOnly::begin(*alice_).error(), error(ErrorKind::Poisoned));
      alice_.reset();
      const std::string reopened = open_outcome(dir);
      if (step.new_file_in_place) {
        EXPECT_NE(file_bytes(dir / "vault.tovir"), before);
        EXPECT_NE(reopened, state_before);  // the send is there although it was not confirmed
      } else {
        EXPECT_EQ(file_bytes(dir / "vault.tovir"), before);
        EXPECT_EQ(reopened, state_before);
      }
      alice_ = must(open_vault(alice_dir_.str(), kUnitPassphrase));
    }
  }
}

TEST_F(FaultTable, Open) {
  const auto dir = alice_dir_.path();
  alice_.reset();
  const std::string state = open_outcome(dir);
  const std::vector<Step> path = {
      {FsOp::OpenOrCreate, CoreError::operation("vault lock file")},
      {FsOp::Lock, error(ErrorKind::VaultInUse)},
      {FsOp::List, std::nullopt},  // looking for stale temporary files
      {FsOp::OpenRead, CoreError::operation("vault open")},
      {FsOp::Read, CoreError::operation("vault read")},
      {FsOp::Read, CoreError::operation("vault read")},  // the end of the file
  };
  {
    CallLog log;
    ASSERT_TRUE(open_vault(alice_dir_.str(), kUnitPassphrase));
    EXPECT_EQ(log.ops, ops_of(path));
  }
  const std::string before = file_bytes(dir / "vault.tovir");
  for (std::size_t i = 0; i < path.size(); ++i) {
    for (const Fault& fault : kFaults) {
      ++rows;
      SCOPED_TRACE(std::to_string(i) + " " + fault.name);
      Result<std::unique_ptr<Client>> opened = fail(error(ErrorKind::Poisoned));
      {
        FailCall fail_call(i, fault.verdict);
        opened = open_vault(alice_dir_.str(), kUnitPassphrase);
      }
      if (fault.verdict.interrupted || !path[i].error) {
        EXPECT_TRUE(opened);
      } else {
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), *path[i].error);
      }
      opened = fail(error(ErrorKind::Poisoned));  // unlocks the directory
      EXPECT_EQ(file_bytes(dir / "vault.tovir"), before);
      EXPECT_EQ(open_outcome(dir), state);  // opening writes nothing
    }
  }
}

TEST(FaultTableCreate, Create) {
  TempDir root;
  const auto dir = root.path() / "fresh";
  const std::vector<Step> path = [] {
    std::vector<Step> p = {
        {FsOp::CreateDirectory, CoreError::operation("vault directory")},
        {FsOp::OpenDirectory, CoreError::operation("vault directory")},  // the parent, to sync it
        {FsOp::SyncDirectory, CoreError::operation("vault directory")},
        {FsOp::OpenOrCreate, CoreError::operation("vault lock file")},
        {FsOp::Lock, error(ErrorKind::VaultInUse)},
        {FsOp::List, std::nullopt},
    };
    p.insert(p.end(), kCheckpoint.begin(), kCheckpoint.end());
    return p;
  }();
  {
    CallLog log;
    ASSERT_TRUE(create_vault("alice", dir.string(), kUnitPassphrase));
    EXPECT_EQ(log.ops, ops_of(path));
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    for (const Fault& fault : kFaults) {
      ++rows;
      SCOPED_TRACE(std::to_string(i) + " " + fault.name);
      std::filesystem::remove_all(dir);
      Result<std::unique_ptr<Client>> created = fail(error(ErrorKind::Poisoned));
      {
        FailCall fail_call(i, fault.verdict);
        created = create_vault("alice", dir.string(), kUnitPassphrase);
      }
      EXPECT_TRUE(temporary_files(dir).empty());
      if (fault.verdict.interrupted || !path[i].error) {
        EXPECT_TRUE(created);
        continue;
      }
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error(), *path[i].error);
      created = fail(error(ErrorKind::Poisoned));
      const std::string reopened = open_outcome(dir);
      if (path[i].new_file_in_place) {
        // The vault is there and opens, though creating it was not confirmed.
        EXPECT_FALSE(reopened.starts_with("error")) << reopened;
      } else {
        EXPECT_EQ(reopened, R"(error Operation("vault open"))");
      }
    }
  }
  std::cout << rows << " rows of faults checked\n";
}

}  // namespace
}  // namespace tovir::testing
