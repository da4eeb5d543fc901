// The imported targets of the outside libraries link and work: one small
// real call into each.
#include <brotli/decode.h>
#include <fftw3.h>
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/status.hpp>
#include <cmath>
#include <pugixml.hpp>
#include <string>

namespace {

TEST(ImportedTargets, EachLibraryAnswers) {
  // Boost (headers only): Beast's status text.
  boost::asio::io_context io;
  EXPECT_EQ(std::string(boost::beast::http::obsolete_reason(boost::beast::http::status::not_found)), "Not Found");

  // FFTW3: the transform of a constant is all in bin 0.
  double in[4] = {1, 1, 1, 1};
  fftw_complex out[3];
  fftw_plan plan = fftw_plan_dft_r2c_1d(4, in, out, FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  EXPECT_DOUBLE_EQ(out[0][0], 4.0);
  EXPECT_DOUBLE_EQ(std::abs(out[1][0]) + std::abs(out[1][1]), 0.0);

  // Eigen3.
  Eigen::Matrix2d m;
  m << 2, 0, 0, 3;
  EXPECT_DOUBLE_EQ(m.determinant(), 6.0);

  // pugixml.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<a><b n=\"7\"/></a>"));
  EXPECT_EQ(doc.child("a").child("b").attribute("n").as_int(), 7);

  // brotli decoder: the empty stream "\x06".
  const uint8_t empty_stream[] = {0x06};
  uint8_t decoded[4];
  size_t decoded_size = sizeof decoded;
  EXPECT_EQ(BrotliDecoderDecompress(1, empty_stream, &decoded_size, decoded), BROTLI_DECODER_RESULT_SUCCESS);
  EXPECT_EQ(decoded_size, 0u);
}

}  // namespace
