#pragma once
// A recording file system for crash-consistency tests: it watches the file-system calls an
// operation makes in one directory (through the platform's hooks) and produces every on-disk
// state a power loss could leave there, under the persistence rules of a POSIX file system in
// ordered-data mode:
//
//  - data written to a file but not yet synced may be lost or partly present, in whole 4 KiB
//    blocks, in any combination, and the file's new length may or may not have reached the disk;
//  - a create, rename or remove of an entry not yet followed by a sync of the directory may be
//    lost (any subset of them, applied in their order);
//  - whatever a sync covered survives; a directory made during the operation exists once its
//    parent was synced after it.
//
// States are produced for every point at which the power could fail: before the first call and
// after each one. Where a point allows more combinations than a given maximum, a fixed
// selection is taken: the extremes, every single missing piece, and seeded random choices.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/fs.hpp"

namespace tovir::testing {

class CrashRecorder : public platform::FsHooks {
 public:
  static constexpr std::size_t kBlock = 4096;
  static constexpr std::size_t kDefaultStatesPerPoint = 512;

  /// The watched directory as a power loss leaves it.
  struct State {
    bool exists = false;                        // the directory itself
    std::map<std::string, std::string> files;  // name -> bytes
    auto operator<=>(const State&) const = default;
  };

  /// Watches the directory `root` (an absolute path, flat: no subdirectories are modelled). What
  /// it holds now is taken to be on disk.
  explicit CrashRecorder(std::filesystem::path root) : root_(root.generic_string()) {
    std::error_code ec;
    start_exists_ = std::filesystem::is_directory(root, ec);
    if (start_exists_) {
      for (const auto& e : std::filesystem::directory_iterator(root)) {
        std::ifstream in(e.path(), std::ios::binary);
        start_files_[e.path().filename().string()] =
            std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    platform::set_fs_hooks(this);
  }
  ~CrashRecorder() override { stop(); }
  CrashRecorder(const CrashRecorder&) = delete;
  CrashRecorder& operator=(const CrashRecorder&) = delete;

  /// Stops watching, and starts again (the calls in between are not recorded).
  void stop() noexcept {
    if (watching_) platform::set_fs_hooks(nullptr);
    watching_ = false;
  }
  void resume() noexcept {
    platform::set_fs_hooks(this);
    watching_ = true;
  }

  /// The recorded calls that matter to the directory's contents.
  std::size_t calls() const { return events_.size(); }

  void after(const platform::FsEvent& e) noexcept override {
    using platform::FsOp;
    // Paths compare in their generic form ('/' between names), whatever separator the platform
    // layer used.
    const std::string path = generic(e.path);
    const std::string target = generic(e.target);
    const std::string parent = std::filesystem::path(root_).parent_path().generic_string();
    if (e.op == FsOp::CreateDirectory && path == root_) {
      events_.push_back({e.op, "", "", 0, {}});
    } else if (e.op == FsOp::SyncDirectory && (path == root_ || path == parent)) {
      events_.push_back({e.op, path == root_ ? "" : "..", "", 0, {}});
    } else if (inside(path)) {
      switch (e.op) {
        case FsOp::OpenOrCreate:
        case FsOp::CreateExclusive:
        case FsOp::SyncFile:
        case FsOp::Remove:
          events_.push_back({e.op, name_of(path), "", 0, {}});
          break;
        case FsOp::Write:
          events_.push_back({e.op, name_of(path), "", e.offset,
                             std::string(reinterpret_cast<const char*>(e.data.data()),
                                         e.data.size())});
          break;
        case FsOp::Rename:
          if (inside(target)) {
            events_.push_back({e.op, name_of(path), name_of(target), 0, {}});
          }
          break;
        default:
          break;
      }
    }
  }

  /// Every state a power loss could leave after the first `point` recorded calls (0 to calls()).
  std::vector<State> states_after(std::size_t point,
                                  std::size_t max_states = kDefaultStatesPerPoint) const {
    using platform::FsOp;
    struct Node {
      std::string synced;  // what a sync made durable
      std::string latest;  // what the program sees
    };
    struct Change {
      enum Kind { Add, Move, Drop } kind;
      std::string name;
      std::string target;
      int node;
      bool durable;
    };
    std::vector<Node> nodes;
    std::map<std::string, int> start_names;
    for (const auto& [name, bytes] : start_files_) {
      start_names[name] = static_cast<int>(nodes.size());
      nodes.push_back({bytes, bytes});
    }
    std::map<std::string, int> names = start_names;
    std::vector<Change> changes;
    bool made = false;           // the directory was made during the operation
    bool made_durable = false;   // ... and its parent synced since
    for (std::size_t i = 0; i < point && i < events_.size(); ++i) {
      const Event& e = events_[i];
      switch (e.op) {
        case FsOp::CreateDirectory:
          made = true;
          break;
        case FsOp::SyncDirectory:
          if (e.name == "..") {
            made_durable = made_durable || made;
          } else {
            for (Change& c : changes) c.durable = true;
          }
          break;
        case FsOp::OpenOrCreate:
        case FsOp::CreateExclusive:
          if (names.contains(e.name)) break;  // opened an existing file
          names[e.name] = static_cast<int>(nodes.size());
          changes.push_back({Change::Add, e.name, {}, static_cast<int>(nodes.size()), false});
          nodes.push_back({});
          break;
        case FsOp::Write: {
          Node& node = nodes[static_cast<std::size_t>(names.at(e.name))];
          const std::size_t end = static_cast<std::size_t>(e.offset) + e.data.size();
          if (node.latest.size() < end) node.latest.resize(end, '\0');
          std::copy(e.data.begin(), e.data.end(),
                    node.latest.begin() + static_cast<std::ptrdiff_t>(e.offset));
          break;
        }
        case FsOp::SyncFile: {
          Node& node = nodes[static_cast<std::size_t>(names.at(e.name))];
          node.synced = node.latest;
          break;
        }
        case FsOp::Rename:
          names[e.target] = names.at(e.name);
          names.erase(e.name);
          changes.push_back({Change::Move, e.name, e.target, -1, false});
          break;
        case FsOp::Remove:
          names.erase(e.name);
          changes.push_back({Change::Drop, e.name, {}, -1, false});
          break;
        default:
          break;
      }
    }

    // The open choices: the directory itself, each unsynced change, each unsynced block, and
    // each file's unsynced length.
    struct Piece {
      enum Kind { Directory, Change, Block, Length } kind;
      std::size_t index;  // change index, node index
      std::size_t block;
    };
    std::vector<Piece> pieces;
    if (made && !made_durable && !start_exists_) pieces.push_back({Piece::Directory, 0, 0});
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (!changes[i].durable) pieces.push_back({Piece::Change, i, 0});
    }
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      const Node& node = nodes[n];
      if (node.synced == node.latest) continue;
      for (std::size_t b = 0; b * kBlock < node.latest.size(); ++b) {
        const std::size_t from = b * kBlock;
        const std::size_t to = std::min(node.latest.size(), from + kBlock);
        const std::string_view now = std::string_view(node.latest).substr(from, to - from);
        const std::string_view before = from < node.synced.size()
                                            ? std::string_view(node.synced).substr(from, to - from)
                                            : std::string_view();
        if (now != before) pieces.push_back({Piece::Block, n, b});
      }
      if (node.latest.size() != node.synced.size()) pieces.push_back({Piece::Length, n, 0});
    }

    std::vector<std::vector<bool>> picks;
    if (pieces.size() < 16 && (std::size_t{1} << pieces.size()) <= max_states) {
      for (std::size_t mask = 0; mask < (std::size_t{1} << pieces.size()); ++mask) {
        std::vector<bool> p(pieces.size());
        for (std::size_t b = 0; b < pieces.size(); ++b) p[b] = ((mask >> b) & 1) != 0;
        picks.push_back(std::move(p));
      }
    } else {
      picks.emplace_back(pieces.size(), false);
      picks.emplace_back(pieces.size(), true);
      for (std::size_t b = 0; b < pieces.size() && picks.size() < max_states / 2; ++b) {
        std::vector<bool> p(pieces.size(), true);
        p[b] = false;
        picks.push_back(std::move(p));
      }
      std::mt19937 random(static_cast<std::uint32_t>(point) + 1);
      while (picks.size() < max_states) {
        std::vector<bool> p(pieces.size());
        for (std::size_t b = 0; b < pieces.size(); ++b) p[b] = (random() & 1) != 0;
        picks.push_back(std::move(p));
      }
    }

    std::vector<State> states;
    std::set<State> seen;
    for (const std::vector<bool>& pick : picks) {
      bool exists = start_exists_ || (made && made_durable);
      std::vector<std::string> contents;
      for (const Node& node : nodes) contents.push_back(node.synced);
      std::vector<bool> change_applies(changes.size());
      for (std::size_t i = 0; i < changes.size(); ++i) change_applies[i] = changes[i].durable;
      for (std::size_t p = 0; p < pieces.size(); ++p) {
        const Piece& piece = pieces[p];
        switch (piece.kind) {
          case Piece::Directory:
            exists = pick[p];
            break;
          case Piece::Change:
            change_applies[piece.index] = pick[p];
            break;
          case Piece::Block: {
            if (!pick[p]) break;
            const Node& node = nodes[piece.index];
            std::string& c = contents[piece.index];
            const std::size_t from = piece.block * kBlock;
            const std::size_t to = std::min(node.latest.size(), from + kBlock);
            if (c.size() < to) c.resize(to, '\0');
            std::copy(node.latest.begin() + static_cast<std::ptrdiff_t>(from),
                      node.latest.begin() + static_cast<std::ptrdiff_t>(to),
                      c.begin() + static_cast<std::ptrdiff_t>(from));
            break;
          }
          case Piece::Length:
            break;
        }
      }
      // A file's length is its synced one unless its new length was chosen (blocks written past
      // the length that reached the disk are cut off); files whose length did not change keep it.
      for (std::size_t p = 0; p < pieces.size(); ++p) {
        if (pieces[p].kind != Piece::Length) continue;
        const std::size_t n = pieces[p].index;
        contents[n].resize(pick[p] ? nodes[n].latest.size() : nodes[n].synced.size(), '\0');
      }
      State state;
      state.exists = exists;
      if (exists) {
        std::map<std::string, int> on_disk = start_names;
        for (std::size_t i = 0; i < changes.size(); ++i) {
          if (!change_applies[i]) continue;
          const Change& c = changes[i];
          if (c.kind == Change::Add) {
            on_disk[c.name] = c.node;
          } else if (c.kind == Change::Move) {
            if (!on_disk.contains(c.name)) continue;
            on_disk[c.target] = on_disk[c.name];
            on_disk.erase(c.name);
          } else {
            on_disk.erase(c.name);
          }
        }
        for (const auto& [name, n] : on_disk) state.files[name] = contents[static_cast<std::size_t>(n)];
      }
      if (seen.insert(state).second) states.push_back(std::move(state));
    }
    return states;
  }

 private:
  struct Event {
    platform::FsOp op;
    std::string name;    // "" for the directory itself, ".." for its parent
    std::string target;  // Rename
    std::uint64_t offset;
    std::string data;    // Write
  };

  static std::string generic(std::string_view path) {
    return std::filesystem::path(std::string(path)).generic_string();
  }
  bool inside(const std::string& path) const {
    return path.size() > root_.size() + 1 && path.starts_with(root_) && path[root_.size()] == '/' &&
           path.find('/', root_.size() + 1) == std::string::npos;
  }
  std::string name_of(const std::string& path) const { return path.substr(root_.size() + 1); }

  std::string root_;
  bool start_exists_ = false;
  std::map<std::string, std::string> start_files_;
  std::vector<Event> events_;
  bool watching_ = true;
};

/// Writes `state` into `dir`, which must not exist yet.
inline void materialise(const CrashRecorder::State& state, const std::filesystem::path& dir) {
  if (!state.exists) return;
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : state.files) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
}

}  // namespace tovir::testing
