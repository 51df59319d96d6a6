// The engine's transcript and embedding output records.
//
// decode_asr_output / decode_embed_output read the engine's standard output (one JSON value, white
// space around it allowed) or return the JSON reader's error ("... at line L column C"); extra
// array elements fail with "trailing characters". The three row records are also written (inside
// "asr_response" and "embed_response") by the same field lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/json_read.hpp"
#include "runtime/json_write.hpp"

namespace protocol {

struct AsrTokenAlignment {
  std::optional<std::uint32_t> id;  // written only when present
  std::string text;
  double start_seconds = 0;
  double duration_seconds = 0;
  double end_seconds = 0;
};

struct AsrSentenceAlignment {
  std::string text;
  double start_seconds = 0;
  double duration_seconds = 0;
  double end_seconds = 0;
  std::vector<AsrTokenAlignment> tokens;  // always written
};

struct AsrOutput {
  std::string text;
  std::optional<std::string> language;
  std::optional<double> duration_seconds;
  std::optional<std::vector<AsrTokenAlignment>> token_alignments;
  std::optional<std::vector<AsrSentenceAlignment>> sentence_alignments;
};

struct EmbedDataRow {
  std::uint64_t index = 0;
  std::vector<double> embedding;
};

struct EmbedOutput {
  std::optional<std::string> model;
  std::optional<std::uint64_t> dimensions;
  std::vector<EmbedDataRow> data;
};

runtime::Result<AsrOutput> decode_asr_output(std::string_view text);
runtime::Result<EmbedOutput> decode_embed_output(std::string_view text);

runtime::Result<void> read_json(runtime::json::Value& in, AsrTokenAlignment& out, const runtime::json::Context& cx);
runtime::Result<void> read_json(runtime::json::Value& in, AsrSentenceAlignment& out, const runtime::json::Context& cx);
runtime::Result<void> read_json(runtime::json::Value& in, AsrOutput& out, const runtime::json::Context& cx);
runtime::Result<void> read_json(runtime::json::Value& in, EmbedDataRow& out, const runtime::json::Context& cx);
runtime::Result<void> read_json(runtime::json::Value& in, EmbedOutput& out, const runtime::json::Context& cx);

// The field lists of the rows the node passes on, for reading and writing.
const runtime::json::Record<AsrTokenAlignment>& json_record(std::type_identity<AsrTokenAlignment>);
const runtime::json::Record<AsrSentenceAlignment>& json_record(std::type_identity<AsrSentenceAlignment>);
const runtime::json::Record<EmbedDataRow>& json_record(std::type_identity<EmbedDataRow>);

}  // namespace protocol
