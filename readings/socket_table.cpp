#include "readings/socket_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "readings/kernel_tree.h"

namespace readings {

namespace {

// Columns of a socket table line, counted from 0 ("sl" is column 0).
enum SocketField : size_t { LocalAddress = 1, RemoteAddress = 2, State = 3, Inode = 9, MinFields = 10 };

struct TableSpec {
  const char* Name;
  SocketType Type;
  bool IPv6;
};

// The order of the rows in the result.
constexpr TableSpec Tables[] = {
    {"tcp", SocketType::Stream, false},
    {"tcp6", SocketType::Stream, true},
    {"udp", SocketType::Datagram, false},
    {"udp6", SocketType::Datagram, true},
};

// The kernel's TCP states, indexed by their code (1 to 11).
constexpr std::string_view StateNames[] = {
    "",          "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
    "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING",
};
constexpr uint8_t UnknownState = 0;
constexpr uint8_t DatagramState = 12;  // "NONE"

// The kernel restarts its walk of the socket hash for every read of a table,
// so few large reads cost it much less than many small ones.
constexpr size_t ChunkSize = 256 * 1024;
constexpr size_t DirBufferSize = 32 * 1024;

// Byte tables: a table of tens of thousands of rows is parsed byte by byte,
// and one load beats a chain of comparisons.
constexpr std::array<int8_t, 256> makeHexValues() {
  std::array<int8_t, 256> values{};
  for (size_t b = 0; b < 256; ++b) {
    values[b] = b >= '0' && b <= '9' ? static_cast<int8_t>(b - '0')
                : b >= 'A' && b <= 'F' ? static_cast<int8_t>(b - 'A' + 10)
                : b >= 'a' && b <= 'f' ? static_cast<int8_t>(b - 'a' + 10)
                                       : int8_t{-1};
  }
  return values;
}
constexpr std::array<int8_t, 256> HexValues = makeHexValues();

constexpr std::array<bool, 256> makeFieldSpaces() {
  std::array<bool, 256> spaces{};
  for (unsigned char c : {' ', '\t', '\r', '\v', '\f'}) spaces[c] = true;
  return spaces;
}
constexpr std::array<bool, 256> FieldSpaces = makeFieldSpaces();

int hexValue(char c) { return HexValues[static_cast<unsigned char>(c)]; }

bool isFieldSpace(char c) { return FieldSpaces[static_cast<unsigned char>(c)]; }

// The state's index in StateNames: the exact two upper-case digits the kernel
// prints, 0 for anything else.
uint8_t stateIndex(std::string_view code) {
  if (code.size() != 2 || code[0] != '0') return UnknownState;
  char c = code[1];
  if (c >= '1' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c == 'A' || c == 'B') return static_cast<uint8_t>(c - 'A' + 10);
  return UnknownState;
}

// An address in network order, IPv4 held as its mapped IPv6 form so that the
// two families compare and print alike.
struct RawEndpoint {
  std::array<uint8_t, 16> Bytes{};
  uint16_t Port = 0;
};

// "0100007F:0016" -> 127.0.0.1 port 22. The kernel prints each 32-bit word of
// the address in host (little-endian) order, so the bytes of every 4-byte
// group come reversed; the port is a plain hex number.
bool decodeRaw(std::string_view field, bool ipv6, RawEndpoint& out) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos || field.find(':', colon + 1) != std::string_view::npos) return false;
  std::string_view address = field.substr(0, colon);
  std::string_view port = field.substr(colon + 1);

  // Any number of hex digits (leading zeros included) up to the value 0xFFFF.
  if (port.empty()) return false;
  uint32_t portValue = 0;
  for (char c : port) {
    int digit = hexValue(c);
    if (digit < 0) return false;
    portValue = portValue << 4 | static_cast<uint32_t>(digit);
    if (portValue > 0xFFFF) return false;
  }

  const size_t want = ipv6 ? 16 : 4;
  if (address.size() != 2 * want) return false;
  uint8_t raw[16];
  for (size_t i = 0; i < want; ++i) {
    int hi = hexValue(address[2 * i]);
    int lo = hexValue(address[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    raw[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  out.Bytes = {};
  if (ipv6) {
    for (size_t group = 0; group < 16; group += 4) {
      for (size_t k = 0; k < 4; ++k) out.Bytes[group + k] = raw[group + 3 - k];
    }
  } else {
    out.Bytes[10] = 0xFF;
    out.Bytes[11] = 0xFF;
    for (size_t k = 0; k < 4; ++k) out.Bytes[12 + k] = raw[3 - k];
  }
  out.Port = static_cast<uint16_t>(portValue);
  return true;
}

// The longest address text: eight groups of four hex digits and seven colons.
constexpr size_t AddressTextSize = 39;

char* appendByteDecimal(char* out, unsigned value) {
  if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
  if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
  *out++ = static_cast<char>('0' + value % 10);
  return out;
}

// Writes formatIPv6's text into `out` (room for AddressTextSize bytes) and
// returns its length; the rows' texts are built from it without a temporary
// string each.
size_t formatAddress(const std::array<uint8_t, 16>& bytes, char* out) {
  char* p = out;
  bool mapped = bytes[10] == 0xFF && bytes[11] == 0xFF;
  for (size_t i = 0; i < 10 && mapped; ++i) mapped = bytes[i] == 0;
  if (mapped) {
    for (size_t i = 12; i < 16; ++i) {
      if (i > 12) *p++ = '.';
      p = appendByteDecimal(p, bytes[i]);
    }
    return static_cast<size_t>(p - out);
  }

  unsigned groups[8];
  for (size_t g = 0; g < 8; ++g) groups[g] = unsigned{bytes[2 * g]} << 8 | bytes[2 * g + 1];
  // The longest run of two or more zero groups, the first on a tie.
  size_t bestStart = 8, bestLen = 1;
  for (size_t g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    size_t start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > bestLen) bestStart = start, bestLen = g - start;
  }

  static constexpr char Hex[] = "0123456789abcdef";
  for (size_t g = 0; g < 8; ++g) {
    if (g == bestStart) {
      *p++ = ':';
      *p++ = ':';
      g += bestLen - 1;
      continue;
    }
    if (g > 0 && g != bestStart + bestLen) *p++ = ':';
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = groups[g] >> shift & 0xF;
      if (digit == 0 && leading && shift > 0) continue;
      leading = false;
      *p++ = Hex[digit];
    }
  }
  return static_cast<size_t>(p - out);
}

// A socket inode as the kernel prints it: unsigned decimal without leading
// zeros. Anything else gives 0, which no descriptor link names (the kernel
// prints 0 for sockets that have no inode, such as TIME_WAIT entries), so
// the text compares equal exactly when the numbers do.
uint64_t parseInode(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return 0;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

template <class Int>
bool parseWhole(std::string_view text, Int& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb53ca185ec53ULL;
  h ^= h >> 33;
  return h;
}

// What makes two rows the same row: type, both endpoints and status. IPv4
// addresses are held in mapped form and the status as its index, so equal
// keys are exactly equal texts (an IPv4 row and an IPv4-mapped IPv6 row print
// the same address; all unknown state codes print "").
struct RowKey {
  std::array<uint8_t, 16> Local{};
  std::array<uint8_t, 16> Remote{};
  uint16_t LocalPort = 0;
  uint16_t RemotePort = 0;
  uint8_t Type = 0;
  uint8_t Status = 0;

  bool operator==(const RowKey&) const = default;
};

struct RowKeyHash {
  size_t operator()(const RowKey& key) const {
    uint64_t words[4];
    std::memcpy(words, key.Local.data(), 16);
    std::memcpy(words + 2, key.Remote.data(), 16);
    uint64_t h = uint64_t{key.LocalPort} << 32 | uint64_t{key.RemotePort} << 16 | uint64_t{key.Type} << 8 | key.Status;
    for (uint64_t w : words) h = mix(h ^ w) + 0x9e3779b97f4a7c15ULL;
    return static_cast<size_t>(h);
  }
};

// A row as decoded, before any text is formatted.
struct RawRow {
  RowKey Key;
  int32_t Pid = 0;     // the owner, once the descriptors have been scanned
  uint64_t Inode = 0;  // 0 when the row can have no owner
};

// The rows kept so far, with an open-addressing index over their keys that
// tells a repeated row in one probe sequence; slots hold row number + 1.
class RowTable {
 public:
  RowTable() : slots_(4096, 0) { rows_.reserve(1024); }

  // Appends the row unless an earlier one has the same key.
  void add(const RawRow& row) {
    if (2 * (rows_.size() + 1) > slots_.size()) grow();
    size_t h = RowKeyHash{}(row.Key);
    uint32_t* slot = find(row.Key, h);
    if (*slot != 0) return;
    rows_.push_back(row);
    *slot = static_cast<uint32_t>(rows_.size());
  }

  // The rows kept, in order; the index over them is freed, and the table is
  // left empty.
  std::vector<RawRow> release() {
    std::vector<uint32_t>().swap(slots_);
    return std::move(rows_);
  }

 private:
  uint32_t* find(const RowKey& key, size_t h) {
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      uint32_t& slot = slots_[i];
      if (slot == 0 || rows_[slot - 1].Key == key) return &slot;
    }
  }

  void grow() {
    slots_.assign(slots_.size() * 2, 0);
    for (size_t i = 0; i < rows_.size(); ++i) *find(rows_[i].Key, RowKeyHash{}(rows_[i].Key)) = static_cast<uint32_t>(i + 1);
  }

  std::vector<RawRow> rows_;
  std::vector<uint32_t> slots_;
};

// The wanted socket inodes and their owners: open addressing with linear
// probing over 16-byte slots, one allocation for all of them, kept at most
// half full. Every descriptor link that names a socket is looked up here, so
// a small slot means fewer cache misses on a host with tens of thousands of
// sockets. Inode 0 marks an empty slot: no row with inode 0 is wanted.
class OwnerMap {
 public:
  struct Slot {
    uint64_t Inode = 0;
    int32_t Pid = 0;
    bool Found = false;
  };

  explicit OwnerMap(size_t expected) : slots_(capacityFor(expected)) {}

  // Adds a wanted inode (not 0) without an owner; false when it was there.
  bool add(uint64_t inode) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    Slot& slot = probe(inode);
    if (slot.Inode != 0) return false;
    slot.Inode = inode;
    ++size_;
    return true;
  }

  // The slot of a wanted inode, nullptr for any other.
  Slot* find(uint64_t inode) {
    Slot& slot = probe(inode);
    return slot.Inode != 0 ? &slot : nullptr;
  }

 private:
  static size_t capacityFor(size_t expected) {
    size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    return capacity;
  }

  Slot& probe(uint64_t inode) {
    size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(mix(inode)) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.Inode == 0 || slot.Inode == inode) return slot;
    }
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.Inode != 0) probe(slot.Inode) = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

// Closes a descriptor at the end of a scope.
struct FdCloser {
  int Fd;
  ~FdCloser() {
    if (Fd >= 0) ::close(Fd);
  }
};

// Reads the four tables into decoded rows, finds the owners of the rows kept,
// then formats the result once, at its final size.
class SocketScan {
 public:
  SocketScan() : buffer_(new char[ChunkSize]), capacity_(ChunkSize) {}

  // Every kept row, in table order, as a record that `fill` sets from the
  // row, its two address texts and its status text. The tables' chunk buffer
  // and the dedup index are freed before the owners are looked up, and the
  // owner map before the records are made, so that at most the decoded rows
  // and one other table exist beside the records.
  template <class Record, class Fill>
  Result<std::vector<Record>> run(Fill fill) {
    for (const TableSpec& table : Tables) {
      std::string path = procPath({"net", table.Name});
      Result<bool> read = readTable(path, table);
      if (!read.ok()) return read.error();
    }
    buffer_.reset();
    std::vector<RawRow> rows = table_.release();
    Result<bool> owned = assignOwners(rows);
    if (!owned.ok()) return owned.error();

    std::vector<Record> records(rows.size());
    char local[AddressTextSize];
    char remote[AddressTextSize];
    for (size_t i = 0; i < rows.size(); ++i) {
      const RawRow& row = rows[i];
      std::string_view status = row.Key.Status == DatagramState ? std::string_view("NONE") : StateNames[row.Key.Status];
      fill(records[i], row, std::string_view(local, formatAddress(row.Key.Local, local)),
           std::string_view(remote, formatAddress(row.Key.Remote, remote)), status);
    }
    return records;
  }

 private:
  // Reads one table in chunks and parses each complete line as it arrives,
  // so a table of tens of thousands of sockets never sits whole in memory.
  // True when read, false when an IPv6 table is absent.
  Result<bool> readTable(const std::string& path, const TableSpec& table) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // Hosts without IPv6 have no tcp6 or udp6; a file that exists but
      // cannot be opened is a failure like any other.
      struct stat st;
      if (table.IPv6 && ::stat(path.c_str(), &st) != 0) return false;
      return systemError(err, "open " + path);
    }
    FdCloser closer{fd};
    size_t have = 0;
    bool header = true;
    for (;;) {
      if (have == capacity_) grow();
      ssize_t n = ::read(fd, buffer_.get() + have, capacity_ - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        return systemError(errno, "read " + path);
      }
      if (n == 0) break;
      const char* data = buffer_.get();
      size_t start = 0;
      size_t end = have + static_cast<size_t>(n);
      for (size_t scanFrom = have;;) {
        const void* nl = std::memchr(data + scanFrom, '\n', end - scanFrom);
        if (nl == nullptr) break;
        size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - data);
        if (!header) parseLine(std::string_view(data + start, pos - start), table);
        header = false;
        start = scanFrom = pos + 1;
      }
      have = end - start;
      if (start > 0 && have > 0) std::memmove(buffer_.get(), data + start, have);
    }
    if (have > 0 && !header) parseLine(std::string_view(buffer_.get(), have), table);
    return true;
  }

  void grow() {
    std::unique_ptr<char[]> bigger(new char[2 * capacity_]);
    std::memcpy(bigger.get(), buffer_.get(), capacity_);
    buffer_ = std::move(bigger);
    capacity_ *= 2;
  }

  //   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
  //    0: 00000000:07E8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1107 1 000000006bada169 100 0 0 10 0
  // IPv6 tables have the same columns with 32-digit addresses.
  void parseLine(std::string_view line, const TableSpec& table) {
    std::string_view fields[MinFields];
    size_t count = 0;
    for (size_t i = 0; i < line.size() && count < MinFields;) {
      while (i < line.size() && isFieldSpace(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !isFieldSpace(line[i])) ++i;
      if (i > start) fields[count++] = line.substr(start, i - start);
    }
    if (count < MinFields) return;

    RawEndpoint local, remote;
    if (!decodeRaw(fields[LocalAddress], table.IPv6, local) || !decodeRaw(fields[RemoteAddress], table.IPv6, remote)) return;
    RawRow row;
    row.Key.Local = local.Bytes;
    row.Key.Remote = remote.Bytes;
    row.Key.LocalPort = local.Port;
    row.Key.RemotePort = remote.Port;
    row.Key.Type = static_cast<uint8_t>(table.Type);
    row.Key.Status = table.Type == SocketType::Stream ? stateIndex(fields[State]) : DatagramState;
    row.Inode = parseInode(fields[Inode]);
    table_.add(row);
  }

  // Sets each row's Pid from the descriptor scan (0 when no owner is found).
  Result<bool> assignOwners(std::vector<RawRow>& rows) {
    size_t withInode = 0;
    for (const RawRow& row : rows) withInode += row.Inode != 0;
    OwnerMap owners(withInode);
    size_t wanted = 0;
    for (const RawRow& row : rows) {
      if (row.Inode != 0 && owners.add(row.Inode)) ++wanted;
    }
    Result<bool> scanned = scanOwners(owners, wanted);
    if (!scanned.ok()) return scanned.error();
    for (RawRow& row : rows) {
      if (row.Inode == 0) continue;
      if (const OwnerMap::Slot* owner = owners.find(row.Inode)) row.Pid = owner->Pid;
    }
    return true;
  }

  // Walks HOST_PROC/<pid>/fd in directory order and gives each wanted inode
  // the first process met holding it. The walk stops once every wanted inode
  // has its owner: later processes could only add later pairs, which never
  // win, so the owners are those of a full walk. A listing failure is
  // therefore only seen in the part of the walk that was done; a process
  // directory that fails after that point no longer fails the call.
  Result<bool> scanOwners(OwnerMap& owners, size_t wanted) {
    std::string root = procRoot();
    int procFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) return systemError(errno, "open " + root);
    FdCloser closeProc{procFd};
    if (wanted == 0) return true;

    std::unique_ptr<char[]> procBuffer(new char[DirBufferSize]);
    std::unique_ptr<char[]> fdBuffer(new char[DirBufferSize]);
    for (;;) {
      ssize_t n = ::getdents64(procFd, procBuffer.get(), DirBufferSize);
      if (n < 0) return systemError(errno, "list " + root);
      if (n == 0) return true;
      for (ssize_t off = 0; off < n;) {
        auto* entry = reinterpret_cast<const dirent64*>(procBuffer.get() + off);
        off += entry->d_reclen;
        int32_t pid = 0;
        std::string_view name(entry->d_name);
        if (!parseWhole(name, pid)) continue;
        Result<bool> done = scanProcess(procFd, name, pid, owners, wanted, fdBuffer.get());
        if (!done.ok()) return done.error();
        if (*done) return true;
      }
    }
  }

  // True when the last wanted inode got its owner.
  Result<bool> scanProcess(int procFd, std::string_view name, int32_t pid, OwnerMap& owners, size_t& wanted, char* buffer) {
    char relative[32];
    if (name.size() + 4 > sizeof relative) return false;
    std::memcpy(relative, name.data(), name.size());
    std::memcpy(relative + name.size(), "/fd", 4);
    int fdDir = ::openat(procFd, relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0) {
      if (skippable(errno)) return false;
      return systemError(errno, "open " + procPath({relative}));
    }
    FdCloser closeDir{fdDir};
    for (;;) {
      ssize_t n = ::getdents64(fdDir, buffer, DirBufferSize);
      if (n < 0) {
        if (skippable(errno)) return false;
        return systemError(errno, "list " + procPath({relative}));
      }
      if (n == 0) return false;
      for (ssize_t off = 0; off < n;) {
        auto* entry = reinterpret_cast<const dirent64*>(buffer + off);
        off += entry->d_reclen;
        int32_t descriptor = 0;
        if (!parseWhole(std::string_view(entry->d_name), descriptor)) continue;
        char link[64];
        ssize_t len = ::readlinkat(fdDir, entry->d_name, link, sizeof link);
        // A descriptor closed since the listing, or a link too long to be a
        // socket's, is passed over.
        if (len < 9 || len == static_cast<ssize_t>(sizeof link) || std::memcmp(link, "socket:[", 8) != 0) continue;
        // The inode is everything between "socket:[" and the closing bracket.
        uint64_t inode = parseInode(std::string_view(link + 8, static_cast<size_t>(len) - 9));
        if (inode == 0) continue;
        OwnerMap::Slot* owner = owners.find(inode);
        if (owner == nullptr || owner->Found) continue;
        owner->Pid = pid;
        owner->Found = true;
        if (--wanted == 0) return true;
      }
    }
  }

  // A process that exited, or whose descriptors we may not read.
  static bool skippable(int err) { return err == ENOENT || err == ESRCH || err == EACCES || err == EPERM; }

  std::unique_ptr<char[]> buffer_;
  size_t capacity_;
  RowTable table_;
};

}  // namespace

Result<std::vector<SocketEntry>> listInetSockets() {
  return SocketScan().run<SocketEntry>(
      [](SocketEntry& entry, const RawRow& row, std::string_view local, std::string_view remote, std::string_view status) {
        entry.Type = static_cast<SocketType>(row.Key.Type);
        entry.LocalAddress.assign(local);
        entry.LocalPort = row.Key.LocalPort;
        entry.RemoteAddress.assign(remote);
        entry.RemotePort = row.Key.RemotePort;
        entry.Status.assign(status);
        entry.Pid = row.Pid;
      });
}

Result<std::vector<agent::Connection>> listInetConnections() {
  return SocketScan().run<agent::Connection>([](agent::Connection& conn, const RawRow& row, std::string_view local,
                                                std::string_view remote, std::string_view status) {
    conn.LocalIP.assign(local);
    conn.LocalPort = row.Key.LocalPort;
    conn.RemoteIP.assign(remote);
    conn.RemotePort = row.Key.RemotePort;
    conn.Status.assign(status);
    conn.Pid = row.Pid;
  });
}

Result<Endpoint> decodeAddress(std::string_view field, bool ipv6) {
  RawEndpoint raw;
  if (!decodeRaw(field, ipv6, raw)) return Error{0, "undecodable address field \"" + std::string(field) + "\""};
  return Endpoint{formatIPv6(raw.Bytes), raw.Port};
}

std::string formatIPv6(const std::array<uint8_t, 16>& bytes) {
  char text[AddressTextSize];
  return std::string(text, formatAddress(bytes, text));
}

std::string_view tcpStateName(std::string_view code) { return StateNames[stateIndex(code)]; }

}  // namespace readings
