/*
 * Fetches the quality table over HTTP from a local test double, validates it and takes it through
 * the disk cache. The request chain decodes but does not validate, so a table with unusable
 * presets still arrives and validate_table has to clean it. The double must be running before its
 * address goes into the config, and the temporary data folder must exist before save_cache and
 * load_cache run.
 */
#include "app/backend/requests.h"
#include "app/quality.h"
#include "app/tests/data_folder.h"
#include "app/tests/support/testbed.h"

#include <gtest/gtest.h>

namespace {

using dc::quality::QualityTable;
using nlohmann::json;

template <class T>
T call(dc::awaitable<T> task) {
  // A coroutine parameter is moved into the coroutine frame, so the task does not depend on the
  // lifetime of the temporary lambda.
  auto out = dc::block_on(dc::Runtime::global().executor(),
                          [](dc::awaitable<T> t) -> dc::awaitable<std::optional<T>> { co_return co_await std::move(t); }(
                              std::move(task)));
  return std::move(*out);
}

// The table from the backend goes through the request chain, the validation and the cache.
TEST(QualityFetch, BackendTableValidatedAndCached) {
  dc::testing::TestBackend backend;
  auto config = dc::backend::BackendConfig::make(backend.http_base());
  // The double's own table names the row the application works with.
  auto builtin = call(dc::backend::call<QualityTable>(config, dc::backend::Method::Get, "/api/qualities"));
  ASSERT_TRUE(builtin) << builtin.error().display();
  EXPECT_TRUE(dc::quality::validate_table(*builtin));

  // min_qp 60 is out of range and is dropped alone. max_qp 40 then has no lower limit to
  // contradict and stays.
  json q720 = {{"width", 1280}, {"height", 720}, {"fps", 30}, {"max_bitrate", 2500000}, {"min_qp", 60}, {"max_qp", 40}};
  // The odd width 1281 removes this preset, so q720 moves up to index 0 of the validated row.
  json odd = {{"width", 1281}, {"height", 720}, {"fps", 30}, {"max_bitrate", 2500000}};
  backend.set_state({{"qualities", {{"plans", json::array({{{"plan", "free"}, {"default", "720p30"}, {"qualities", json::array({odd, q720})}}})}}}});
  auto fetched = call(dc::backend::call<QualityTable>(config, dc::backend::Method::Get, "/api/qualities"));
  ASSERT_TRUE(fetched) << fetched.error().display();
  auto valid = dc::quality::validate_table(*fetched);
  ASSERT_TRUE(valid) << valid.error();
  ASSERT_EQ(valid->plans[0].qualities.size(), 1u);
  EXPECT_EQ(valid->plans[0].qualities[0].min_qp, std::nullopt);
  EXPECT_EQ(valid->plans[0].qualities[0].max_qp, 40u);

  dc::testing::TempDataFolder data;
  ASSERT_TRUE(dc::quality::save_cache(*valid));
  EXPECT_EQ(dc::quality::load_cache(), *valid);

  // A reply that is not a table is an unexpected reply of the chain.
  backend.script({{"method", "GET"}, {"path", "/api/qualities"}, {"json", {{"plans", json::array({{{"plan", 1}}})}}}});
  auto bad = call(dc::backend::call<QualityTable>(config, dc::backend::Method::Get, "/api/qualities"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("resposta inesperada do backend: ")) << bad.error().display();
}

}  // namespace
