#include "zivodov/asr_input.hpp"

#include "runtime/digest.hpp"
#include "runtime/private_files.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zivodov {

namespace {

bool starts(std::string_view p, std::size_t at, std::string_view what) {
  return p.size() >= at + what.size() && p.substr(at, what.size()) == what;
}

std::uint32_t le32(std::string_view p, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[at + i]);
  return v;
}

}  // namespace

std::string_view extension(AsrAudioContainer container) {
  switch (container) {
    case AsrAudioContainer::Wav: return "wav";
    case AsrAudioContainer::Flac: return "flac";
    case AsrAudioContainer::Ogg: return "ogg";
    case AsrAudioContainer::Mp3: return "mp3";
    case AsrAudioContainer::M4a: return "m4a";
    case AsrAudioContainer::Caf: return "caf";
    case AsrAudioContainer::Aiff: return "aiff";
  }
  return "";
}

runtime::Result<AsrAudioContainer> sniff_asr_audio_container(std::string_view p, std::uint64_t total_length) {
  if (p.size() > 16) p = p.substr(0, 16);
  const std::size_t n = p.size();
  for (char c : p) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    if (c == '<' || c == '[' || c == '{')
      return runtime::fail("unsupported_audio_container: downloaded payload was text data");
    break;
  }
  if (starts(p, 0, "\x1A\x45\xDF\xA3"))
    return runtime::fail("unsupported_audio_container: WebM is not supported in protocol v1");
  if (n >= 12 && starts(p, 0, "RIFF") && starts(p, 8, "WAVE")) {
    if (static_cast<std::uint64_t>(le32(p, 4)) + 8 > total_length)
      return runtime::fail("unsupported_audio_container: truncated RIFF/WAVE payload");
    return AsrAudioContainer::Wav;
  }
  if (starts(p, 0, "fLaC")) return AsrAudioContainer::Flac;
  if (starts(p, 0, "OggS")) return AsrAudioContainer::Ogg;
  if (starts(p, 0, "ID3")) return AsrAudioContainer::Mp3;
  if (n >= 2 && static_cast<unsigned char>(p[0]) == 0xFF && static_cast<unsigned char>(p[1]) >= 0xE0)
    return AsrAudioContainer::Mp3;
  if (n >= 12 && starts(p, 4, "ftyp")) return AsrAudioContainer::M4a;
  if (starts(p, 0, "caff")) return AsrAudioContainer::Caf;
  if (n >= 12 && starts(p, 0, "FORM") && (starts(p, 8, "AIFF") || starts(p, 8, "AIFC"))) return AsrAudioContainer::Aiff;
  return runtime::fail("unsupported_audio_container: downloaded payload has an unknown container");
}

}  // namespace zivodov

namespace zivodov {

namespace {

// The content type as the diagnostics show it.
std::string diagnostic_content_type(const std::optional<std::string>& header) {
  if (!header) return "unknown";
  for (unsigned char c : *header)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return "unknown";
  return *header;
}

// What the download keeps while the body streams in (the callbacks run on the transfer thread).
struct Download {
  std::filesystem::path partial;
  std::FILE* file = nullptr;
  long status = 0;
  std::string content_type = "unknown";
  std::optional<std::uint64_t> declared;
  std::uint64_t received = 0;
  std::string prefix;
  bool head_seen = false;
  std::optional<std::string> failure;  // set by a callback that stopped the transfer

  ~Download() {
    if (file) std::fclose(file);
  }

  bool on_head(const runtime::http::Response& head) {
    head_seen = true;
    status = head.status;
    if (!head.success()) return false;  // the body is not read
    content_type = diagnostic_content_type(head.header("Content-Type"));
    declared = head.content_length;
    if (declared && *declared > asr_download_limit) {
      failure = "ASR download exceeded the 256 MiB limit";
      return false;
    }
    // Created exclusively: the folder is the job's own, so an existing file was planted.
    file = std::fopen(partial.c_str(), "wbx");
    if (!file) {
      failure = runtime::files::errno_text(errno);
      return false;
    }
    // The body comes in pieces of one TLS record (16 KiB): a larger buffer writes it in 1 MiB
    // steps instead of two system calls a piece.
    std::setvbuf(file, nullptr, _IOFBF, std::size_t{1} << 20);
    return true;
  }

  // The average rate since the start, once the grace period is over.
  bool on_progress(const runtime::Clock& clock, runtime::SteadyTime started) {
    const auto elapsed = clock.steady_now() - started;
    if (elapsed < asr_download_rate_grace) return true;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    if (received / static_cast<std::uint64_t>(seconds) >= asr_download_min_rate) return true;
    failure = fmt::format("ASR download too slow: {} bytes in {} s (at least {} bytes/s after the first {} s)",
                          received, seconds, asr_download_min_rate, asr_download_rate_grace.count());
    return false;
  }

  bool on_chunk(std::string_view chunk) {
    received = received > UINT64_MAX - chunk.size() ? UINT64_MAX : received + chunk.size();
    if (received > asr_download_limit) {
      failure = "ASR download exceeded the 256 MiB limit";
      return false;
    }
    if (prefix.size() < 16) prefix.append(chunk.substr(0, 16 - prefix.size()));
    if (std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size()) {
      failure = runtime::files::errno_text(errno);
      return false;
    }
    return true;
  }
};

}  // namespace

runtime::Task<runtime::Result<std::filesystem::path>> download_asr_input(std::string url, std::filesystem::path folder,
                                                                         const runtime::http::Client& client,
                                                                         std::shared_ptr<runtime::Clock> clock) {
  auto state = std::make_shared<Download>();
  state->partial = folder / "input.download";

  runtime::http::Request request = runtime::http::Request::get(url);
  request.decompress = false;  // the size checks count the bytes as served
  request.on_head = [state](const runtime::http::Response& head) { return state->on_head(head); };
  request.on_chunk = [state](std::string_view chunk) { return state->on_chunk(chunk); };
  request.on_progress = [state, clock, started = clock->steady_now()](std::uint64_t, std::uint64_t) {
    return state->on_progress(*clock, started);
  };
  auto response = co_await client.send(std::move(request));

  if (state->failure) co_return runtime::fail(*state->failure);
  if (!state->head_seen) co_return runtime::fail("ASR download request failed");
  if (state->status < 200 || state->status > 299)
    co_return runtime::fail("ASR download failed with HTTP status " + runtime::http::status_text(state->status));
  if (!response) {
    // The server closed cleanly before the length it announced: a short payload, not a broken one.
    bool short_close = response.error().message().find("transfer closed with") != std::string::npos;
    if (!(short_close && state->declared)) co_return runtime::fail("ASR download body was truncated");
  }
  // A work file: flushed to the system, not forced to disk.
  if (std::fflush(state->file) != 0) co_return runtime::fail(runtime::files::errno_text(errno));
  int closed = std::fclose(state->file);
  state->file = nullptr;
  if (closed != 0) co_return runtime::fail(runtime::files::errno_text(errno));

  if (state->received == 0) co_return runtime::fail("unsupported_audio_container: downloaded payload was empty");
  if (state->declared && *state->declared != state->received)
    co_return runtime::fail("unsupported_audio_container: downloaded payload was truncated");
  auto container = sniff_asr_audio_container(state->prefix, state->received);
  if (!container) {
    std::string declared = state->declared ? fmt::format("Some({})", *state->declared) : "None";
    co_return runtime::fail(fmt::format("{}; status={} content_type={} declared_length={} actual_bytes={} prefix16={}",
                                        container.error().message(), runtime::http::status_text(state->status),
                                        state->content_type, declared, state->received,
                                        runtime::digest::hex(state->prefix)));
  }
  auto final_path = folder / ("input." + std::string(extension(*container)));
  std::error_code ec;
  std::filesystem::rename(state->partial, final_path, ec);
  if (ec) co_return runtime::fail(ec.message());
  co_return final_path;
}

runtime::Task<runtime::Result<std::filesystem::path>> download_asr_input(std::string url,
                                                                         std::filesystem::path folder) {
  // Compression stays off: the payload is audio, and the length checks count the bytes on the wire.
  static const runtime::http::Client client;
  co_return co_await download_asr_input(std::move(url), std::move(folder), client);
}

}  // namespace zivodov
