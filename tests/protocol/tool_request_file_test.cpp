/*
 * Pins the exact JSON text that encode_tool_request produces for a ToolRequest. Each test fills in
 * a request, passes it through the encode helper and compares the result with literal text, either
 * whole or in fragments. Whole-text comparison makes key order, two-space indentation and the lack
 * of a final newline part of the contract, so a change to any of them fails here.
 */
#include "protocol/tool_request_file.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

// A failed encoding is recorded without stopping the test, and the empty string returned then
// makes the caller's comparison fail too, instead of reading an empty optional.
std::string encode(const protocol::ToolRequest& r) {
  auto text = protocol::encode_tool_request(r);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

TEST(ToolRequestFile, NothingButPluginAndCommandIsSevenLines) {
  protocol::ToolRequest r;
  r.plugin = "vesk-ocr";
  r.command = "scan";
  // Inputs and options that were never set are written as null and an empty asset list as [], so
  // all five keys are present in every case.
  EXPECT_EQ(encode(r),
            "{\n"
            "  \"plugin\": \"vesk-ocr\",\n"
            "  \"command\": \"scan\",\n"
            "  \"inputs\": null,\n"
            "  \"options\": null,\n"
            "  \"assets\": []\n"
            "}");
}

TEST(ToolRequestFile, FetchedAssetAndFreeFormValuesByteForByte) {
  protocol::ToolRequest r;
  r.plugin = "vesk-ocr";
  r.command = "scan";
  // Keys b then a, a repeated key (last wins), an integer, 2.50, a tab and a non-ASCII letter.
  r.inputs = json::parse(R"({"b":{"k":"x\ty"},"a":[5,2.50],"a":[5,2.50,"caf\u00e9"]})");
  r.options = json::parse(R"({"empty":{},"list":[],"n":-3})");
  // Only path is set; the four other fields must still appear, as null.
  protocol::ToolInputAsset fetched;
  fetched.path = "/tmp/vesk-run-node/run/input.png";
  protocol::ToolInputAsset full;
  full.name = "doc";
  full.url = "https://relay/doc";
  full.path = "a/b";
  full.content_type = "application/pdf";
  full.metadata = json::parse(R"({"z":true,"pages":3})");
  r.assets = {fetched, full};
  EXPECT_EQ(encode(r),
            "{\n"
            "  \"plugin\": \"vesk-ocr\",\n"
            "  \"command\": \"scan\",\n"
            "  \"inputs\": {\n"
            "    \"a\": [\n"
            "      5,\n"
            "      2.5,\n"
            "      \"caf\xc3\xa9\"\n"
            "    ],\n"
            "    \"b\": {\n"
            "      \"k\": \"x\\ty\"\n"
            "    }\n"
            "  },\n"
            "  \"options\": {\n"
            "    \"empty\": {},\n"
            "    \"list\": [],\n"
            "    \"n\": -3\n"
            "  },\n"
            "  \"assets\": [\n"
            "    {\n"
            "      \"name\": null,\n"
            "      \"url\": null,\n"
            "      \"path\": \"/tmp/vesk-run-node/run/input.png\",\n"
            "      \"content_type\": null,\n"
            "      \"metadata\": null\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"doc\",\n"
            "      \"url\": \"https://relay/doc\",\n"
            "      \"path\": \"a/b\",\n"
            "      \"content_type\": \"application/pdf\",\n"
            "      \"metadata\": {\n"
            "        \"pages\": 3,\n"
            "        \"z\": true\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(ToolRequestFile, ScalarInputs) {
  protocol::ToolRequest r;
  r.plugin = "p";
  r.command = "c";
  r.inputs = json(5);
  // A floating-point 2.0 keeps its fraction in the text, whereas the integer 5 has none.
  r.options = json(2.0);
  const std::string text = encode(r);
  EXPECT_NE(text.find("\n  \"inputs\": 5,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"options\": 2.0,\n"), std::string::npos) << text;
}

}  // namespace
