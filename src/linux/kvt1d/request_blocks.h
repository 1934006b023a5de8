/* The blocks a request travels in (header copy, job record, body): filled
 * by the thread that reads the request and freed by the worker that
 * answers it. Recycled per thread, so the pair costs no allocator lock in
 * the common case. Any thread. */
#ifndef KVT1D_REQUEST_BLOCKS_H
#define KVT1D_REQUEST_BLOCKS_H

#include <stddef.h>

enum request_block_t_ { REQUEST_BLOCK_HEADER, REQUEST_BLOCK_EVENT, REQUEST_BLOCK_BODY, REQUEST_BLOCK_KINDS };

/* A block of the kind's size (the largest request body for
 * REQUEST_BLOCK_BODY), or null when out of memory. */
void *request_block_take(request_block_t_ kind);
/* Gives back a malloc'd block of at least the kind's size (null is
 * ignored). */
void request_block_give(request_block_t_ kind, void *block);

/* Bodies above this size take a whole largest-request block. */
constexpr size_t REQUEST_SMALL_BODY = 1024;
/* A body of size bytes: small ones from the allocator, others a block. */
void *request_body_take(size_t size);
void request_body_give(void *body);

#endif
