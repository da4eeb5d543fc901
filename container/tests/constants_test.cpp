// The constant tables the rest of the system relies on.
#include "container/constants.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace qel {
namespace {

TEST(Constants, CodecTableAndItsInverse) {
  const char* order[] = {"ssh", "json", "osm", "log", "columnar", "vcf",
                         "jsondoc", "qcolumnar", "qjson", "dicom", "embed", "qjson2"};
  ASSERT_EQ(CODEC_ID.size(), 12u);
  for (int id = 0; id < 12; ++id) {
    EXPECT_EQ(CODEC_ID[id].first, order[id]);
    EXPECT_EQ(CODEC_ID[id].second, id);
    EXPECT_EQ(domain_of_id(id), order[id]);
    EXPECT_EQ(codec_id_of(order[id]), id);
  }
  for (int id : {-1, BUNDLE_ID, 13, 254, RAW_ID}) EXPECT_EQ(domain_of_id(id), std::nullopt) << id;
  EXPECT_EQ(INTEG_LEN, 36u);
  EXPECT_EQ(MAX_BACKEND_OUT, 1ULL << 34);
}

TEST(Constants, NotQueryableIsOneKindAHandlerCanName) {
  // The kind the readers raise is the one callers catch; it is not an InvalidValue.
  try {
    throw NotQueryable("x");
  } catch (const InvalidValue&) {
    ADD_FAILURE();
  } catch (const NotQueryable& e) {
    EXPECT_STREQ(e.kind(), "NotQueryable");
  }
}

}  // namespace
}  // namespace qel
