// Bundle paths and digests, capacity, verified downloads and the asset cache.
#include <sys/stat.h>

#include "runtime/digest.hpp"
#include "graph/graph_fixture.hpp"

#include "runtime/spawn.hpp"
#include "support/eventually.hpp"

namespace {

using namespace graph_test;
using protocol::GraphBundleFile;

// Well formed as a digest, 64 lower-case hex digits, but not computed from any content. That is
// enough for the path and capacity checks, which read no file.
const std::string kDigest(64, 'a');

TEST(BundlePath, AcceptsTheFourDocumentsAndOwnAssetsAndRefusesTheRest) {
  struct Case {
    // An empty error marks a path that must be accepted.
    std::string path, sha, error;
  };
  const std::string upper(64, 'A');
  const std::string other(64, 'b');
  // Leading slashes and "." or ".." components are "invalid", and assets/../job.json is refused
  // rather than reduced to job.json. Other names off the list are "unsupported", including the
  // empty path. An asset is accepted only if its file name equals the entry's own digest, so the
  // path with the b digest fails. The digest itself must be 64 lower-case hex digits; substr(1)
  // leaves 63.
  const std::vector<Case> cases{
      {"job.json", kDigest, ""},
      {"graph.json", kDigest, ""},
      {"inputs.json", kDigest, ""},
      {"assets.json", kDigest, ""},
      {"assets/sha256/" + kDigest, kDigest, ""},
      {"job.json", upper, "invalid SHA-256 digest"},
      {"job.json", kDigest.substr(1), "invalid SHA-256 digest"},
      {"/job.json", kDigest, "invalid graph bundle path: /job.json"},
      {"./job.json", kDigest, "invalid graph bundle path: ./job.json"},
      {"../job.json", kDigest, "invalid graph bundle path: ../job.json"},
      {"assets/../job.json", kDigest, "invalid graph bundle path: assets/../job.json"},
      {"", kDigest, "unsupported graph bundle path: "},
      {"job.json/", kDigest, "unsupported graph bundle path: job.json/"},
      {"other.json", kDigest, "unsupported graph bundle path: other.json"},
      {"assets/sha256/" + other, kDigest, "unsupported graph bundle path: assets/sha256/" + other},
      {"assets/sha256/" + kDigest + "x", kDigest, "unsupported graph bundle path: assets/sha256/" + kDigest + "x"},
  };
  for (const auto& c : cases) {
    auto r = graph::validate_bundle_path(c.path, c.sha);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      // The accepted path comes back unchanged.
      EXPECT_EQ(r->string(), c.path);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(BundleCapacity, LimitFromTheEnvironmentAndOverflow) {
  struct Case {
    const char* value;
    std::uint64_t limit;
  };
  // Zero, text, a leading space, a minus sign and a number too big for 64 bits all fall back to
  // the default, while a leading plus is accepted. The variable is read again at each call, so a
  // new value takes effect at once.
  for (const Case& c : std::vector<Case>{{"0", graph::kDefaultMaxBundleBytes},
                                         {"abc", graph::kDefaultMaxBundleBytes},
                                         {" 5", graph::kDefaultMaxBundleBytes},
                                         {"-5", graph::kDefaultMaxBundleBytes},
                                         {"99999999999999999999999", graph::kDefaultMaxBundleBytes},
                                         {"+5", 5},
                                         {"100", 100}}) {
    ::setenv("ZIVODOV_NODE_MAX_GRAPH_BUNDLE_BYTES", c.value, 1);
    EXPECT_EQ(graph::max_bundle_bytes(), c.limit) << c.value;
  }
  ::setenv("ZIVODOV_NODE_MAX_GRAPH_BUNDLE_BYTES", "100", 1);
  const auto tmp = std::filesystem::temp_directory_path();
  // 60 + 40 is exactly the limit of 100 and passes, so the bound is inclusive; the 41 below makes
  // 101 and fails.
  std::vector<GraphBundleFile> files{{"job.json", "", kDigest, 60}, {"graph.json", "", kDigest, 40}};
  EXPECT_TRUE(graph::validate_bundle_capacity(files, tmp));
  files[1].size_bytes = 41;
  EXPECT_EQ(graph::validate_bundle_capacity(files, tmp).error().message(),
            "graph bundle requires 101 bytes, above the node limit of 100 bytes");
  // Unchecked, 60 + UINT64_MAX would wrap round to 59 and slip under the limit of 100, so the sum
  // must be tested for overflow before it is compared.
  files[1].size_bytes = UINT64_MAX;
  EXPECT_EQ(graph::validate_bundle_capacity(files, tmp).error().message(), "graph bundle size overflow");
  ::unsetenv("ZIVODOV_NODE_MAX_GRAPH_BUNDLE_BYTES");
  // Plenty of limit but more than the disk holds.
  std::vector<GraphBundleFile> huge{{"job.json", "", kDigest, graph::kDefaultMaxBundleBytes}};
  // The variable is unset again, so the default limit applies and this request equals it. Only the
  // free disk space can refuse it.
  auto r = graph::validate_bundle_capacity(huge, tmp);
  // The outcome depends on the machine's disk, so the text is checked only when the call fails.
  if (!r) {
    EXPECT_TRUE(r.error().message().starts_with("graph bundle requires 107374182400 bytes but the node has only "));
  }
}

// A fixture, so that OpenSSL's one-time set-up happens on the main thread (as curl's does in the
// program) and not on a pool thread whose state the leak checker cannot see at exit.
using FileIdentity = GraphFixture;

TEST_F(FileIdentity, SizeAndDigestOfFilesAndAFolderFails) {
  write_file(dir / "empty", "");
  write_file(dir / "abc", "abc");
  auto empty = run(graph::file_identity(dir / "empty"));
  EXPECT_EQ(empty->size, 0u);
  // The expected digests are written out instead of being computed with runtime::digest, so this
  // test does not depend on that code being right. An empty file is valid and has the digest of
  // zero bytes.
  EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto abc = run(graph::file_identity(dir / "abc"));
  EXPECT_EQ(abc->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(run(graph::file_identity(dir)).error().message(), "Is a directory");
  EXPECT_EQ(run(graph::file_identity(dir / "missing")).error().message(), "No such file or directory");
}

// bundle stands for one job's folder and cache for the store that several jobs share. Neither is
// created here, so the code under test has to make them.
struct Download : GraphFixture {
  fs::path bundle = dir / "bundle";
  fs::path cache = dir / "cache";
  // Digest and size describe body, while the relay serves whatever was pushed for url_path. Tests
  // cause a mismatch by pushing other bytes.
  GraphBundleFile entry(const std::string& path, const std::string& body, const std::string& url_path) {
    return {path, relay.origin() + url_path, runtime::digest::sha256_hex(body), body.size()};
  }
  // Each call also queues the four responses on the relay, so it is called again before each new
  // download. Callers rely on the order: pop_back drops assets.json, and index 2 is inputs.json.
  std::vector<GraphBundleFile> documents() {
    std::vector<GraphBundleFile> out;
    for (std::string name : {"job.json", "graph.json", "inputs.json", "assets.json"}) {
      relay.push("GET", "/" + name, {.body = "{\"" + name + "\":1}"});
      out.push_back(entry(name, "{\"" + name + "\":1}", "/" + name));
    }
    return out;
  }
};

TEST_F(Download, TooLongTooShortOrWrongBytesFailAndLeaveNoTemporaryFile) {
  auto c = client();
  const std::string body = "0123456789";
  struct Case {
    std::string served;
  };
  // Against the ten declared bytes these are twelve, five, and ten with a wrong last digit. The
  // third has the right size, so only the digest can expose it.
  for (const std::string& served : {std::string("0123456789AB"), std::string("01234"), std::string("0123456780")}) {
    relay.push("GET", "/f", {.body = served});
    auto r = run(graph::download_verified_file(c, entry("job.json", body, "/f"), bundle / "job.json"));
    ASSERT_FALSE(r) << served;
    EXPECT_EQ(r.error().message(), "graph bundle verification failed for job.json");
    EXPECT_FALSE(fs::exists(bundle / "job.json"));
    EXPECT_EQ(temporaries(dir), 0u);
  }
  // A body far larger than declared is cut off as soon as it runs over.
  relay.push("GET", "/big", {.body = "", .zero_fill = 64u << 20});
  // 64u << 20 is 67,108,864 bytes, against a declared size of 10.
  auto big = run(graph::download_verified_file(c, entry("job.json", body, "/big"), bundle / "job.json"));
  EXPECT_EQ(big.error().message(), "graph bundle verification failed for job.json");
  EXPECT_EQ(temporaries(dir), 0u);

  relay.push("GET", "/f", {.body = body});
  // The same destination works after the failed attempts, so they leave nothing behind that blocks
  // a retry. The result is the number of bytes, here 10.
  auto ok = run(graph::download_verified_file(c, entry("job.json", body, "/f"), bundle / "job.json"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, body.size());
  EXPECT_EQ(read_file(bundle / "job.json"), body);
}

// A transfer that is abandoned mid-body (the job's task stopped) leaves no temporary file either.
TEST_F(Download, AnAbandonedTransferLeavesNoTemporaryFile) {
  auto c = client();
  // Sending the body slowly leaves a window in which the temporary file exists and the task can be
  // stopped.
  relay.push("GET", "/drip", {.body = "", .zero_fill = 40, .drip = std::chrono::milliseconds(50)});
  const std::string digest(64, 'a');
  // Spawned instead of passed to run, because the test has to act while the transfer is still
  // going on.
  auto task =
      runtime::spawn(rt.executor(),
                     graph::download_verified_file(c, {"assets/sha256/" + digest, relay.origin() + "/drip", digest, 40},
                                                   cache / digest));
  // Seeing one temporary file proves that the transfer had begun to write. Without this wait, the
  // count of 0 after the abort could pass with nothing ever created.
  ASSERT_TRUE(test_support::eventually([&] { return temporaries(dir) == 1; }, std::chrono::seconds(5),
                                       std::chrono::milliseconds(10)));
  task.abort();
  // Waiting on an aborted task throws, as there is no result to return.
  EXPECT_ANY_THROW(task.wait_blocking());
  // Polled, so the test does not require the clean-up to be finished the moment wait_blocking
  // returns.
  EXPECT_TRUE(test_support::eventually([&] { return temporaries(dir) == 0; }, std::chrono::seconds(5),
                                       std::chrono::milliseconds(10)));
}

TEST_F(Download, StatusesOtherThanSuccessFailWithTheStatusAndRedirectsAreNotFollowed) {
  auto c = client();
  relay.push("GET", "/moved", {.status = 302, .headers = {{"Location", relay.origin() + "/f"}}});
  relay.push("GET", "/bad", {.status = 400});
  // The redirect's target would serve exactly the declared body, so following the redirect would
  // turn the expected failure into a success.
  relay.push("GET", "/f", {.body = "x"});
  auto moved = run(graph::download_verified_file(c, entry("job.json", "x", "/moved"), bundle / "job.json"));
  EXPECT_EQ(moved.error().message(), "graph bundle download failed for job.json: 302 Found");
  auto bad = run(graph::download_verified_file(c, entry("job.json", "x", "/bad"), bundle / "job.json"));
  EXPECT_EQ(bad.error().message(), "graph bundle download failed for job.json: 400 Bad Request");
  // Two requests are /moved and /bad; a third would mean that /f had been fetched.
  EXPECT_EQ(relay.request_count(), 2u);
  EXPECT_EQ(temporaries(dir), 0u);
}

TEST_F(Download, BundleChecksEveryEntryAndNamesTheMissingDocument) {
  auto c = client();
  // An empty list fails on the first required document, but the cache folder has been created by
  // then.
  auto empty = run(graph::download_bundle(c, {}, bundle, cache));
  EXPECT_EQ(empty.error().message(), "graph bundle is missing job.json");
  EXPECT_TRUE(fs::is_directory(cache));

  auto docs = documents();
  docs.pop_back();
  auto three = run(graph::download_bundle(c, docs, bundle, cache));
  EXPECT_EQ(three.error().message(), "graph bundle is missing assets.json");
  // The three documents present were fetched before the missing one was reported, so completeness
  // is checked after the downloads.
  EXPECT_EQ(relay.request_count(), 3u);

  auto dup = documents();
  dup.push_back(dup[0]);
  EXPECT_EQ(run(graph::download_bundle(c, dup, bundle, cache)).error().message(),
            "duplicate graph bundle path: job.json");

  for (std::string url : {"http://127.0.0.1/x", "HTTPS://127.0.0.1/x"}) {
    auto plain = documents();
    plain[2].url = url;
    EXPECT_EQ(run(graph::download_bundle(c, plain, bundle, cache)).error().message(),
              "graph bundle URL must use HTTPS");
  }
}

TEST_F(Download, CachedAssetIsReusedWithoutARequestAndADamagedOneIsFetchedAgain) {
  auto c = client();
  const std::string asset = "asset bytes";
  const std::string digest = runtime::digest::sha256_hex(asset);
  // This queues the documents' responses but not the asset's. Tests push /asset themselves, and
  // only where a fetch is expected.
  auto with_asset = [&] {
    auto files = documents();
    files.push_back({"assets/sha256/" + digest, relay.origin() + "/asset", digest, asset.size()});
    return files;
  };
  relay.push("GET", "/asset", {.body = asset});
  auto first = run(graph::download_bundle(c, with_asset(), bundle, cache));
  ASSERT_TRUE(first) << first.error().message();
  // The total counts downloaded bytes. The documents make 14 + 16 + 17 + 17 = 64 and the asset 11,
  // so first is 75 and docs_bytes 64.
  const std::uint64_t docs_bytes = *first - asset.size();
  EXPECT_EQ(read_file(cache / digest), asset);

  // Second job: nothing fetched for the asset, and the bundle file is the cache entry itself.
  const auto bundle2 = dir / "bundle2";
  const auto before = relay.request_count();
  auto second = run(graph::download_bundle(c, with_asset(), bundle2, cache));
  ASSERT_TRUE(second) << second.error().message();
  // The cached asset adds nothing to the total, which is 64 again.
  EXPECT_EQ(*second, docs_bytes);
  // The four new requests are the documents.
  EXPECT_EQ(relay.request_count(), before + 4);
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((cache / digest).c_str(), &a), 0);
  ASSERT_EQ(::stat((bundle2 / "assets/sha256" / digest).c_str(), &b), 0);
  // Equal inode numbers show that both names lead to one file, so the bytes were not copied.
  EXPECT_EQ(a.st_ino, b.st_ino);

  // A damaged entry is replaced and counted; the bundle of the earlier job keeps its own link.
  fs::remove(cache / digest);
  // The old entry is removed first, because writing into it would also change the earlier bundles
  // that share its inode. The new text has 11 bytes like the asset, so a size check alone would
  // miss the damage.
  write_file(cache / digest, "tampered!!!");
  relay.push("GET", "/asset", {.body = asset});
  auto third = run(graph::download_bundle(c, with_asset(), dir / "bundle3", cache));
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(*third, docs_bytes + asset.size());
  EXPECT_EQ(read_file(cache / digest), asset);
  EXPECT_EQ(read_file(dir / "bundle3/assets/sha256" / digest), asset);

  // An entry name held by a folder that cannot be removed fails with the system's text.
  fs::remove(cache / digest);
  // A child inside makes the folder impossible to delete with a plain remove, so the entry cannot
  // be replaced.
  fs::create_directories(cache / digest / "inside");
  auto blocked = run(graph::download_bundle(c, with_asset(), dir / "bundle4", cache));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Directory not empty");
}

TEST_F(Download, ACancelEndsATransferInProgress) {
  auto c = client();
  relay.push("GET", "/slow", {.stall = true});
  runtime::CancelSource cancel;
  // run holds the test thread until the transfer ends, so the cancel has to come from a second
  // thread.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = run(graph::download_verified_file(c, entry("job.json", "x", "/slow"), bundle / "job.json", cancel.token()));
  // Joined before any check: destroying a thread that is still joinable ends the program, and the
  // thread uses cancel by reference.
  setter.join();
  EXPECT_EQ(r.error().message(), "graph job cancelled");
  EXPECT_TRUE(r.error().is(runtime::ErrorKind::cancelled));
  // The stalled response would not end by itself, so finishing well within 5 seconds shows that
  // the cancel at 300 ms took effect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(temporaries(dir), 0u);
}

TEST_F(Download, ATransferPastItsTimeLimitEndsTimedOut) {
  auto c = client();
  // The limit belongs to the client, so it is set before the transfer starts.
  c.time_limit = std::chrono::milliseconds(300);
  relay.push("GET", "/slow", {.stall = true});
  // The empty last argument supplies no cancel source, which leaves the time limit as the thing
  // that ends the stalled transfer.
  auto r = run(graph::download_verified_file(c, entry("job.json", "x", "/slow"), bundle / "job.json", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "error sending request for url (" + relay.origin() + "/slow): operation timed out after 300 ms");
  // Kind as well as text must differ from a cancel: this is timed_out, where the test above
  // expects cancelled.
  EXPECT_TRUE(r.error().is(runtime::ErrorKind::timed_out));
  EXPECT_EQ(temporaries(dir), 0u);
}

}  // namespace
