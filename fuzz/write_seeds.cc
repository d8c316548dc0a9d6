// Writes the seeds of the hostile cases into the folder given as the only
// argument: replies that point many times at one large object, a capabilities
// reply with too many virtual IPs, XML error documents that are not well-formed,
// and bytes that are not the Arrow IPC they stand in for. Every fuzz target reads
// the folder as a second corpus, so that a decoder whose cost grows with such a
// reply fails the run (time-out or memory limit) instead of passing slowly.
#include <climits>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/hostile_replies.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// Protobuf wire format, enough for the capabilities reply.
void varint(Bytes& out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
  out.push_back(static_cast<uint8_t>(v));
}
void varint_field(Bytes& out, uint32_t field, uint64_t v) {
  varint(out, uint64_t{field} << 3);
  varint(out, v);
}
void bytes_field(Bytes& out, uint32_t field, const Bytes& bytes) {
  varint(out, uint64_t{field} << 3 | 2);
  varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// 257 ranges of 256 addresses in one environment: 256 host names too many.
Bytes capabilities_with_too_many_vips() {
  Bytes range;
  bytes_field(range, 1, text("127.0.0.0"));
  varint_field(range, 2, 256);
  Bytes cnode;
  varint_field(cnode, 1, 1);
  for (int i = 0; i < 257; ++i) bytes_field(cnode, 2, range);
  Bytes reply;
  bytes_field(reply, 1, text("5.4.1.3.7"));
  bytes_field(reply, 3, cnode);
  return reply;
}

Bytes error_document(std::string_view code) {
  return text("<Error><Code>" + std::string(code) +
              "</Code><Message>m</Message><RequestId>r</RequestId></Error>");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <folder>\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  // libFuzzer cuts its inputs at 1 MiB: the shared object stays below that.
  constexpr size_t kLarge = size_t{960} << 10;
  const Bytes html = text("<html><body>502 Bad Gateway</body></html>");
  Bytes data_reply_of_html{0};  // no protobuf prefix, then the page
  data_reply_of_html.insert(data_reply_of_html.end(), html.begin(), html.end());

  const std::vector<std::pair<std::string, Bytes>> seeds{
      {"schema-listing-shared-entry.fb",
       hostile::listing_sharing_one_entry(false, kLarge, 1000)},
      {"table-stats-shared-vip-range.fb",
       hostile::table_stats_sharing_one_table(true, kLarge, 1000)},
      {"table-stats-shared-vector-index.fb",
       hostile::table_stats_sharing_one_table(false, kLarge, 1000)},
      {"column-page-shared-field.arrow", hostile::schema_sharing_one_field(kLarge, 1000)},
      {"capabilities-too-many-vips.pb", capabilities_with_too_many_vips()},
      {"error-two-roots.xml", text("<E/><E/>")},
      {"error-text-after-root.xml", text("<E><Code>C</Code></E>x")},
      {"error-raw-ampersand.xml", error_document("a & b")},
      {"error-undeclared-entity.xml", error_document("&nbsp;")},
      {"error-control-character.xml", error_document("a\x01")},
      {"error-nul-reference.xml", error_document("a&#0;b")},
      {"error-blank-message.xml", text("<Error><Code>C</Code><Message>   "
                                       "</Message><RequestId>r</RequestId></Error>")},
      {"error-doctype.xml",
       text("<!DOCTYPE E [<!ENTITY e 'x'>]><E><Code>&e;</Code></E>")},
      {"html-instead-of-ipc.arrows", html},
      {"data-reply-html-instead-of-ipc.bin", data_reply_of_html},
      {"batch-buffer-outside-body.arrows", hostile::batch_with_values_buffer(8, 16)},
      {"batch-buffer-offset-overflow.arrows",
       hostile::batch_with_values_buffer(INT64_MAX - 8, 16)},
  };
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(folder / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::cerr << "cannot write " << (folder / name) << "\n";
      return 1;
    }
  }
  return 0;
}
