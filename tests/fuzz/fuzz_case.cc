// One input of the fuzzer, judged: see fuzz_case.h for its form.
#include "fuzz/fuzz_case.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "file_oracle.h"
#include "literal_model.h"
#include "reflow/base/constants.h"
#include "reflow/base/run_error.h"
#include "reflow/file/file_name.h"
#include "reflow/file/load.h"
#include "reflow/file/named_file.h"
#include "reflow/system/open_file.h"
#include "reflow/system/platform.h"
#include "reflow/text/reflow_pass.h"
#include "reflow/text/string_store.h"
#include "reflow/text/text_buffer.h"
#include "tools.h"

namespace reflow::testing {
namespace {

constexpr std::size_t header_size = 5;
// The low bits of byte 0 that name the tool, by its place in all_tools.
constexpr unsigned tool_bits = 1;
static_assert(std::size(all_tools) <= (1u << tool_bits),
              "the header's bits for the tool name every tool of the list");
constexpr std::size_t read_chunks[8] = {0, 1, 2, 3, 7, 64, 511, 4096};  // 0: no limit

// How the reported size disagrees with the bytes served: shrank reports one byte more than there
// is, grew one byte fewer.
enum class SizeLie { none, shrank, grew };

// One decoded input, fixed before the run. The platform serves it to the engine and run_model
// reads the same fields, so both sides answer for the same file.
struct Input {
  const ToolVariant* variant;
  int name_length;
  std::string file;  // the bytes the file holds
  std::int64_t reported_size;
  std::size_t read_chunk;
  SizeLie lie;
};

// body with each LF made the tool's line end and every CR left out.
std::string with_own_line_ends(const std::string& body, const ToolVariant& variant) {
  // The line end is join_cut - 1 carriage returns and a line feed: a join_cut of 2 gives CR LF, a
  // join_cut of 1 a bare LF.
  const std::string line_end =
      std::string(static_cast<std::size_t>(variant.join_cut - 1), '\r') + '\n';
  std::string file;
  for (char c : body) {
    if (c == '\n') {
      file += line_end;
    } else if (c != '\r') {
      file += c;
    }
  }
  return file;
}

Input decode(const std::uint8_t* data, std::size_t size) {
  Input in;
  in.variant =
      all_tools[(data[0] & ((1u << tool_bits) - 1)) % std::size(all_tools)]->variant;
  bool sized = (data[0] & 2) != 0;
  in.read_chunk = read_chunks[(data[0] >> 2) & 7];
  int lie = (data[0] >> 5) & 3;
  in.lie = lie == 1 ? SizeLie::shrank : lie == 2 ? SizeLie::grew : SizeLie::none;
  if (data[1] & 0x80) {
    in.name_length = 1 + (((data[1] & 0x7f) << 8) | data[2]);
  } else {
    in.name_length = 1 + data[2];
  }
  std::string body(reinterpret_cast<const char*>(data) + header_size, size - header_size);
  if (data[0] & 0x80) body = with_own_line_ends(body, *in.variant);
  if (sized) {
    std::size_t want = static_cast<std::size_t>((data[3] << 8) | data[4]);
    while (!body.empty() && in.file.size() < want) in.file += body;
    in.file.resize(std::min(in.file.size(), want));
  } else {
    in.file = std::move(body);
  }
  in.reported_size = static_cast<std::int64_t>(in.file.size());
  if (in.lie == SizeLie::shrank) ++in.reported_size;
  if (in.lie == SizeLie::grew && in.reported_size > 0) --in.reported_size;
  return in;
}

// A rule the run broke that no comparison with the model would show. Thrown
// from inside the engine's calls, it ends the input at once.
struct BrokenRule {
  std::string what;
};

// BrokenRule is not a RunError, so the handler in run_engine lets it through to judge_fuzz_input,
// which makes it the verdict's fault.
[[noreturn]] void fail(const std::string& what) {
  throw BrokenRule{what};
}

// Serves one regular file from memory, in the working directory, for
// reading only: the load is given the part of the seam that finds and reads
// files, and nothing else.
class OneFilePlatform : public FileReader, public AttributeStore {
 public:
  // The Input is held by reference and must outlive the platform.
  OneFilePlatform(std::string name, const Input& in) : name_(std::move(name)), in_(in) {}

  bool anything_open() const { return file_open_ || dir_open_; }

  int open_dir(int dir, const std::string& path, OpenFile* handle) override {
    if (dir != working_dir || path != ".") return ENOENT;
    if (dir_open_) fail("the working directory was opened twice");
    dir_open_ = true;
    handle->reset(dir_fd);
    return 0;
  }
  int lookup(int dir, const std::string& name, FileInfo* info) override {
    check_dir(dir);
    if (name != name_) return ENOENT;
    describe(info);
    return 0;
  }
  int list_dir(int dir, const std::string& prefix,
               std::vector<std::string>* names) override {
    check_dir(dir);
    names->clear();
    if (name_.compare(0, prefix.size(), prefix) == 0) names->push_back(name_);
    return 0;
  }
  int read_link(int dir, const std::string&, std::string*) override {
    check_dir(dir);
    return EINVAL;
  }
  int open_path(int, const std::string&, OpenFile*) override {
    fail("the load followed a link that is not there");
  }
  int open_read(int dir, const std::string& name, bool, OpenFile* file) override {
    check_dir(dir);
    if (name != name_) return ENOENT;
    if (file_open_) fail("the file was opened twice");
    file_open_ = true;
    file->reset(file_fd);
    return 0;
  }
  int lock(int fd) override {
    check_file(fd, "lock");
    return 0;
  }
  int lock_shared(int) override { fail("the load shared a lock that it had"); }
  int claim(int) override { fail("the load claimed a file that it had locked"); }
  int take_lease(int fd) override {
    check_file(fd, "take_lease");
    return 0;
  }
  int end_lease(int fd, bool* broken) override {
    check_file(fd, "end_lease");
    *broken = false;
    return 0;
  }
  int duplicate(int, OpenFile*) override { fail("the load held the file twice"); }
  int file_info(int fd, FileInfo* info) override {
    check_file(fd, "file_info");
    describe(info);
    return 0;
  }
  // A memory file lies on no mount: the run takes it for a local one.
  int describe_mount(int fd, MountFacts*) override {
    check_file(fd, "describe_mount");
    return ENOSYS;
  }
  int read(int fd, char* buf, std::size_t n, std::int64_t offset,
           std::size_t* got) override {
    check_file(fd, "read");
    auto at = static_cast<std::size_t>(offset);
    std::size_t left = at < in_.file.size() ? in_.file.size() - at : 0;
    std::size_t give = std::min(n, left);
    if (in_.read_chunk != 0) give = std::min(give, in_.read_chunk);
    if (give > 0) std::memcpy(buf, in_.file.data() + at, give);
    *got = give;
    return 0;
  }
  int close(int fd) override {
    if (fd == dir_fd && dir_open_) {
      dir_open_ = false;
    } else {
      check_file(fd, "close");
      file_open_ = false;
    }
    return 0;
  }

  unsigned user_id() override { return 0; }

  // The file carries no attributes: no mark of a rewrite cut short.
  int list_attributes(int, std::vector<std::string>* names) override {
    names->clear();
    return 0;
  }
  int get_attribute(int fd, const std::string&, std::string*) override {
    // Only the number is compared here, not whether the file is still open.
    if (fd != file_fd) fail("an attribute asked of a handle that is not the file's");
    return ENODATA;
  }
  int set_attribute(int, const std::string&, const std::string&) override {
    fail("the load set an attribute");
    return EPERM;
  }
  int remove_attribute(int, const std::string&) override {
    fail("the load removed an attribute");
    return EPERM;
  }
  int read_attribute_settings(std::string*) override { return ENOENT; }
  int get_flags(int, unsigned*) override {
    fail("the load asked for inode flags");
    return ENOTTY;
  }
  int set_flags(int, unsigned) override {
    fail("the load set inode flags");
    return ENOTTY;
  }
  int entries_fixed(int, bool*) override {
    fail("the load asked whether the directory's entries are fixed");
    return ENOTTY;
  }

 private:
  // These numbers are labels that the checks below compare; no descriptor of the process stands
  // behind them.
  static constexpr int dir_fd = 3;
  static constexpr int file_fd = 4;

  void check_dir(int dir) const {
    if (dir != dir_fd || !dir_open_)
      fail("a call on a directory handle that is not open");
  }
  void check_file(int fd, const char* call) const {
    if (fd != file_fd || !file_open_) {
      fail(std::string(call) + " on a descriptor that is not open");
    }
  }

  // lookup and file_info both answer from here, so the name and the open file agree on size,
  // device and inode. The size is the reported one, which is how the lie reaches the load.
  void describe(FileInfo* info) const {
    info->kind = FileInfo::Kind::regular;
    info->size = in_.reported_size;
    info->mode = 0644;
    info->links = 1;
    info->device = 1;
    info->inode = 2;
  }

  std::string name_;
  const Input& in_;
  bool dir_open_ = false;
  bool file_open_ = false;
};

// What a run came to, in the terms the model also uses. The text stays empty when the file is too
// short or the load fails.
struct Outcome {
  bool short_file = false;
  int error = 0;
  std::string text;
};

// The engine's run, as run_tool makes it up to the write-back. loaded tells
// whether the load handed a text on.
Outcome run_engine(const Input& in, long* cycles, int* loaded_length, bool* loaded_out) {
  FileName name;
  name.typed.assign(static_cast<std::size_t>(in.name_length), 'f');
  name.upper.assign(static_cast<std::size_t>(in.name_length), 'F');
  OneFilePlatform platform(name.typed, in);
  StringStore store;
  TextBuffer text(store);
  Outcome out;
  bool loaded = false;
  try {
    store.take_name(in.name_length);
    // The file stays open until the run ends, as in the tools.
    NamedFile file(platform, platform);
    // The load as the rename route has it: no old text kept beside the pass.
    LoadedBytes bytes = load_text(name, *in.variant, file, text);
    if (bytes.too_short()) {
      out.short_file = true;
    } else {
      mend_end(bytes);
      loaded = true;
      *loaded_length = text.length();
      *cycles = reflow_pass(text, *in.variant);
      text.cut_end(in.variant->tail_trim);
      out.text = std::string(text.with_line_end());
    }
  } catch (const RunError& e) {
    out.error = e.number;
    if (loaded) {
      std::string_view all = text.with_line_end();
      out.text = std::string(all.substr(0, all.size() - 2));
    }
  }
  if (platform.anything_open()) fail("the run left a handle open");
  *loaded_out = loaded;
  return out;
}

// The literal model's answer for the same input.
ExpectedRun run_model(const Input& in) {
  // A name that is too long goes to expected_run even when the file shrank, since that error comes
  // before the file's size matters. The substr then stops at the real end.
  if (in.lie != SizeLie::shrank || in.name_length > max_text_length) {
    // A file that grew is read only as far as its size said.
    std::string seen = in.file.substr(0, static_cast<std::size_t>(in.reported_size));
    return expected_run(seen, *in.variant, in.name_length);
  }
  // A file that shrank is judged by its size, then found to end early.
  ExpectedRun r;
  // A file of 10 bytes reported as 11 gives a read count of 10. The size limits are tested first,
  // so a count out of range wins over the early end. The text stays empty, as nothing was loaded.
  long long read_count = in.reported_size - 1;
  if (read_count < min_read_count) {
    r.short_file = true;
  } else {
    r.error = read_count > max_read_count ? overflow : input_past_end_of_file;
  }
  return r;
}

// Gives up to n bytes of s from the given position. The backslash is escaped as well, so that an
// escape in the output can't be mistaken for text.
std::string shown(const std::string& s, std::size_t from, std::size_t n) {
  std::string r;
  for (std::size_t i = from; i < s.size() && i < from + n; ++i) {
    // Without the cast, a byte above 0x7f could be sign-extended and print as more than two hex
    // digits.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      r += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      r += hex;
    }
  }
  return r;
}

std::string describe_mismatch(const Input& in, const Outcome& engine,
                              const ExpectedRun& model) {
  std::size_t i = 0;
  // If one text is the start of the other, i ends at the shorter one's length.
  while (i < engine.text.size() && i < model.text.size() &&
         engine.text[i] == model.text[i])
    ++i;
  // The excerpt starts 20 bytes before the difference, or at 0: a difference at byte 100 shows
  // bytes 80 to 139 of both texts.
  std::size_t from = i < 20 ? 0 : i - 20;
  // Sixty bytes take at most 240 characters when all are escaped, so both excerpts fit with the
  // rest of the message.
  char text[1024];
  std::snprintf(
      text, sizeof text,
      "the engine differs from the literal model\n"
      "  tool %s, name of %d, file of %zu bytes (size said %lld), reads of %zu\n"
      "  model:  short %d, error %d, %zu bytes\n"
      "  engine: short %d, error %d, %zu bytes\n"
      "  first difference at byte %zu:\n"
      "  model:  \"%s\"\n"
      "  engine: \"%s\"",
      tool_of(in.variant).name, in.name_length, in.file.size(),
      static_cast<long long>(in.reported_size), in.read_chunk, model.short_file,
      model.error, model.text.size(), engine.short_file, engine.error, engine.text.size(),
      i, shown(model.text, from, 60).c_str(), shown(engine.text, from, 60).c_str());
  return text;
}

}  // namespace

FuzzVerdict judge_fuzz_input(const std::uint8_t* data, std::size_t size) {
  FuzzVerdict verdict;
  // Too short for a header: the verdict goes back as it was made, with ran not set here.
  if (size < header_size) return verdict;
  Input in = decode(data, size);
  verdict.tool = tool_of(in.variant).name;

  // The -1 stays if the pass never returns a count, and so passes the limit below.
  long cycles = -1;
  int loaded_length = 0;
  bool loaded = false;
  Outcome engine;
  try {
    engine = run_engine(in, &cycles, &loaded_length, &loaded);
  } catch (const BrokenRule& broken) {
    verdict.fault = broken.what;
    return verdict;
  }
  // Set once the engine has ended without breaking a rule; a fault found further down leaves it
  // set.
  verdict.ran = true;
  verdict.short_file = engine.short_file;
  verdict.error = engine.error;
  // The pass may take one cycle for each character and one more: 11 for a text of 10.
  if (cycles > static_cast<long>(loaded_length) + 1) {
    verdict.fault = std::to_string(cycles) + " cycles for a text of " +
                    std::to_string(loaded_length) + " characters";
    return verdict;
  }

  ExpectedRun model = run_model(in);
  if (model.error == model_ran_away) {
    verdict.fault = "the literal model ran away";
    return verdict;
  }
  // The platform serves the file read-only and stops the run at any call
  // that could change it, so a refused file keeps its bytes.
  if (model.error == bad_file_mode && (loaded || engine.error != bad_file_mode)) {
    // loaded is tested beside the error number because the same error raised after the load would
    // still mean the text had been let in.
    verdict.fault = "a file whose line ends are not the tool's got past the load";
    return verdict;
  }
  if (engine.short_file != model.short_file || engine.error != model.error ||
      engine.text != model.text) {
    verdict.fault = describe_mismatch(in, engine, model);
  }
  return verdict;
}

}  // namespace reflow::testing
