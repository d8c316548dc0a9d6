// Hostile replies, shared by the decoder tests and the fuzz seeds: replies that
// are small on the wire but point many times at one large object (the cases that
// once made the decoders allocate or scan about `references` times the object's
// size), and Arrow IPC whose buffers lie outside their message body.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hostile {

// A schema (or table) listing page whose entries all point at one entry with a
// name of `name_size` bytes.
std::vector<uint8_t> listing_sharing_one_entry(bool tables, size_t name_size,
                                               size_t references);

// A table statistics reply whose vips (or, with `vips` false, whose vector index
// metadata) all point at one table holding a string of `string_size` bytes.
std::vector<uint8_t> table_stats_sharing_one_table(bool vips, size_t string_size,
                                                   size_t references);

// An encapsulated Arrow IPC schema message (a column page, a start-query schema)
// whose fields all point at one utf8 field with a name of `name_size` bytes.
std::vector<uint8_t> schema_sharing_one_field(size_t name_size, size_t references);

// Frames a finished flatbuffer Message and its body as one encapsulated Arrow IPC
// message.
std::vector<uint8_t> ipc_message(const flatbuffers::FlatBufferBuilder& message,
                                 const std::vector<uint8_t>& body = {});

// An Arrow IPC stream of one int32 column whose 4-row record batch places its
// values buffer at `offset` with `length` in a body of 16 bytes.
std::vector<uint8_t> batch_with_values_buffer(int64_t offset, int64_t length);

}  // namespace hostile
