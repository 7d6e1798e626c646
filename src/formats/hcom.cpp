// `hcom`: Macintosh HCOM sound, 8-bit mono compressed with a Huffman code, as a MacBinary file
// (the data fork behind a 128-byte MacBinary header of file type "FSSD"). All numbers are
// big-endian. The data fork:
//   0 "HCOM"   4 sample count   8 checksum (the sum of the code words, modulo 2^32)
//   12 compression type: 0 codes the samples themselves, 1 their differences modulo 256
//   16 rate divisor 1 ... 4 (22050 Hz divided by it)   20 dictionary size, 16 bits, 1 ... 511
//   22 dictionary: per node a signed 16-bit left and right son; a node whose left son is
//      negative is a leaf and holds its value in the right son's low byte. Node 0 is the root.
//   then one byte, the first sample (unsigned, present when the count is not 0), then the codes
//   of the other samples in 32-bit words, most significant bit first: a 0 bit goes to the left
//   son, a 1 bit to the right; the last word is padded with zero bits.
// The MacBinary header carries the file name, the type "FSSD", the creator "SFX!" and the data
// fork's length; the data fork is padded with zeros to a multiple of 128 bytes.
//
// Writing needs every sample before the code can be built: the samples go to a temporary file
// (one byte each) while their difference counts are kept, and the file is written at close.
#define TUL_MODULE "hcom"
#include "tul_i.h"

#include <algorithm>

namespace {

constexpr size_t kMacHeader = 128;
constexpr size_t kForkHeader = 22;
constexpr unsigned kMaxNodes = 511;
constexpr double kBaseRate = 22050;
constexpr size_t kChunk = 4096;

struct node_t {
  int16_t left, right;
};

struct priv_t {
  // Reading.
  node_t dict[kMaxNodes];
  unsigned dict_size;
  bool delta;
  uint8_t sample;           // the last sample given out (the base of the next difference)
  uint64_t remaining;       // samples still to decode, the first one included
  bool first_pending;       // the first sample's byte is still to be read
  uint32_t word;            // the code word being taken apart
  int bits_left;            // bits of `word` not yet used
  uint32_t checksum, expected_checksum;
  bool warned;
  uint8_t in[kChunk];
  size_t in_len, in_pos;
  // Writing.
  FILE *store;              // the samples, one unsigned byte each
  uint64_t count;
  uint8_t first, previous;
  uint64_t freq[256];       // how often each difference occurs (after the first sample)
  uint8_t out[kChunk];
};
TLI_PLAIN_PRIV(priv_t);

// ---------------------------------------------------------------------------------------------
// Reading

// Refills the input buffer with whole code words; false at the end of the data.
bool next_word(tul_format_t *ft, priv_t *p) {
  if (p->in_pos + 4 > p->in_len) {
    const size_t keep = p->in_len - p->in_pos;
    memmove(p->in, p->in + p->in_pos, keep);
    p->in_len = keep + tli_readbuf(ft, p->in + keep, sizeof p->in - keep);
    p->in_pos = 0;
    if (p->in_len < 4) return false;
  }
  p->word = tli_get_be32(p->in + p->in_pos);
  p->in_pos += 4;
  p->checksum += p->word;
  p->bits_left = 32;
  return true;
}

void premature_end(tul_format_t *ft, priv_t *p) {
  if (!p->warned) tli_warn("`%s': premature end of HCOM data", ft->filename);
  p->warned = true;
  p->remaining = 0;
}

int startread(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  *p = priv_t{};
  uint8_t mac[kMacHeader], h[kForkHeader];
  if (tli_readbuf(ft, mac, sizeof mac) != sizeof mac || memcmp(mac + 65, "FSSD", 4) != 0) {
    tli_fail_errno(ft, TUL_E_HEADER, "Mac header type is not FSSD");
    return TUL_EOF;
  }
  if (tli_readbuf(ft, h, sizeof h) != sizeof h || memcmp(h, "HCOM", 4) != 0) {
    tli_fail_errno(ft, TUL_E_HEADER, "Mac data fork is not HCOM");
    return TUL_EOF;
  }
  const uint32_t count = tli_get_be32(h + 4), type = tli_get_be32(h + 12), divisor = tli_get_be32(h + 16);
  const unsigned dict_size = tli_get_be16(h + 20);
  if (type > 1) {
    tli_fail_errno(ft, TUL_E_FORMAT, "HCOM compression type %u is not supported", (unsigned)type);
    return TUL_EOF;
  }
  if (divisor < 1 || divisor > 4) {
    tli_fail_errno(ft, TUL_E_HEADER, "HCOM rate divisor %u is not 1, 2, 3 or 4", (unsigned)divisor);
    return TUL_EOF;
  }
  if (dict_size < 1 || dict_size > kMaxNodes) {
    tli_fail_errno(ft, TUL_E_HEADER, "HCOM dictionary size %u is not 1 ... %u", dict_size, kMaxNodes);
    return TUL_EOF;
  }
  uint8_t d[kMaxNodes * 4];
  if (tli_readbuf(ft, d, dict_size * 4) != dict_size * 4) {
    tli_fail_errno(ft, TUL_E_HEADER, "HCOM dictionary is cut short");
    return TUL_EOF;
  }
  for (unsigned i = 0; i < dict_size; i++) {
    node_t &n = p->dict[i];
    n.left = (int16_t)tli_get_be16(d + 4 * i), n.right = (int16_t)tli_get_be16(d + 4 * i + 2);
    if (n.left >= 0 && (n.left >= (int)dict_size || n.right < 0 || n.right >= (int)dict_size)) {
      tli_fail_errno(ft, TUL_E_HEADER, "HCOM dictionary node %u points outside the dictionary", i);
      return TUL_EOF;
    }
  }
  // A root that is a leaf would code every sample in no bits at all.
  if (p->dict[0].left < 0 && count > 1) {
    tli_fail_errno(ft, TUL_E_HEADER, "HCOM dictionary has no codes");
    return TUL_EOF;
  }
  p->dict_size = dict_size;
  p->delta = type == 1;
  p->remaining = count;
  p->first_pending = count > 0;
  p->expected_checksum = tli_get_be32(h + 8);
  return tli_check_read_params(ft, 1, kBaseRate / divisor, TUL_ENCODING_HCOM, 8, count, false);
}

tul_sample_t from_unsigned8(uint8_t v) { return (tul_sample_t)(((uint32_t)v ^ 0x80) << 24); }

size_t hcom_read(tul_format_t *ft, tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  size_t done = 0;
  if (done < len && p->first_pending) {
    uint8_t b;
    if (tli_readbuf(ft, &b, 1) != 1) {
      premature_end(ft, p);
      return 0;
    }
    p->first_pending = false;
    p->sample = b;
    p->remaining--;
    buf[done++] = from_unsigned8(b);
  }
  const node_t *dict = p->dict;
  while (done < len && p->remaining > 0) {
    unsigned node = 0;
    while (dict[node].left >= 0) {
      if (p->bits_left == 0 && !next_word(ft, p)) {
        premature_end(ft, p);
        return done;
      }
      p->bits_left--;
      node = (unsigned)((p->word >> p->bits_left) & 1 ? dict[node].right : dict[node].left);
    }
    const uint8_t datum = (uint8_t)dict[node].right;
    p->sample = p->delta ? (uint8_t)(p->sample + datum) : datum;
    buf[done++] = from_unsigned8(p->sample);
    if (--p->remaining == 0 && p->checksum != p->expected_checksum)
      tli_warn("`%s': HCOM checksum error (got %08x, the header says %08x)", ft->filename,
               (unsigned)p->checksum, (unsigned)p->expected_checksum);
  }
  return done;
}

// ---------------------------------------------------------------------------------------------
// Writing

int startwrite(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  *p = priv_t{};
  p->store = tli_tmpfile();
  if (!p->store) {
    tli_fail_errno(ft, TUL_E_FORMAT, "can't make a temporary file for the HCOM samples");
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

size_t hcom_write(tul_format_t *ft, const tul_sample_t *buf, size_t len) {
  priv_t *p = tli_priv<priv_t>(ft);
  size_t done = 0;
  while (done < len) {
    const size_t n = std::min(len - done, sizeof p->out);
    if (p->count + n > UINT32_MAX) {
      tli_fail_errno(ft, TUL_E_FORMAT, "HCOM can hold at most %u samples", (unsigned)UINT32_MAX);
      return done;
    }
    for (size_t i = 0; i < n; i++) {
      const uint8_t v = (uint8_t)(tli_round_sample<8>(buf[done + i], ft->clips) ^ 0x80);
      p->out[i] = v;
      if (p->count + i == 0) p->first = v;
      else p->freq[(uint8_t)(v - p->previous)]++;
      p->previous = v;
    }
    if (fwrite(p->out, 1, n, p->store) != n) {
      tli_fail_errno(ft, TUL_E_FORMAT, "can't write the HCOM samples to a temporary file");
      return done;
    }
    p->count += n;
    done += n;
  }
  return done;
}

struct code_t {
  uint8_t length;
  uint8_t bits[32];  // most significant first; a code is at most 255 bits long
};

// Builds the Huffman code of the difference counts: the dictionary in `dict` (root first, in
// breadth-first order) and each value's code. At least two leaves, so that every code has a bit.
unsigned build_code(const uint64_t *freq, node_t *dict, code_t *codes) {
  struct tree_t {
    uint64_t weight;
    int left, right;  // -1: a leaf
    int value;
  } tree[kMaxNodes];
  int live[256], nlive = 0, ntree = 0;
  for (int v = 0; v < 256; v++)
    if (freq[v]) tree[ntree] = {freq[v], -1, -1, v}, live[nlive++] = ntree++;
  for (int v = 0; nlive < 2; v++)
    if (!freq[v]) tree[ntree] = {0, -1, -1, v}, live[nlive++] = ntree++;
  while (nlive > 1) {
    // The two lightest, ties to the earlier node, so the code does not depend on anything else.
    int a = 0, b = 1;
    if (tree[live[b]].weight < tree[live[a]].weight) std::swap(a, b);
    for (int i = 2; i < nlive; i++) {
      if (tree[live[i]].weight < tree[live[a]].weight) b = a, a = i;
      else if (tree[live[i]].weight < tree[live[b]].weight) b = i;
    }
    tree[ntree] = {tree[live[a]].weight + tree[live[b]].weight, live[a], live[b], -1};
    const int lo = std::min(a, b), hi = std::max(a, b);
    live[lo] = ntree++;
    live[hi] = live[--nlive];
  }
  // Breadth-first numbering from the root, carrying each node's path.
  int order[kMaxNodes], index_of[kMaxNodes];
  code_t path[kMaxNodes];
  order[0] = live[0], path[0] = code_t{};
  int head = 0, tail = 1;
  while (head < tail) {
    const int t = order[head];
    index_of[t] = head;
    if (tree[t].left >= 0) {
      for (int side = 0; side < 2; side++) {
        code_t c = path[head];
        if (side) c.bits[c.length / 8] |= (uint8_t)(0x80 >> (c.length % 8));
        c.length++;
        path[tail] = c;
        order[tail++] = side ? tree[t].right : tree[t].left;
      }
    }
    head++;
  }
  for (int i = 0; i < tail; i++) {
    const tree_t &t = tree[order[i]];
    if (t.left < 0) {
      dict[i] = {-1, (int16_t)t.value};
      codes[t.value] = path[i];
    } else {
      dict[i] = {(int16_t)index_of[t.left], (int16_t)index_of[t.right]};
    }
  }
  return (unsigned)tail;
}

// Appends to the output, through a small buffer.
struct writer_t {
  tul_format_t *ft;
  uint8_t *buf;
  size_t n;
  bool ok;
  void put(const uint8_t *b, size_t len) {
    while (len && ok) {
      const size_t k = std::min(len, kChunk - n);
      memcpy(buf + n, b, k), n += k, b += k, len -= k;
      if (n == kChunk) flush();
    }
  }
  void flush() {
    if (ok && n && tli_writebuf(ft, buf, n) != n) ok = false;
    n = 0;
  }
};

int stopwrite(tul_format_t *ft) {
  priv_t *p = tli_priv<priv_t>(ft);
  if (!p->store) return TUL_EOF;
  node_t dict[kMaxNodes];
  code_t c[256];
  const unsigned nodes = build_code(p->freq, dict, c);

  // The code's length first: the checksum and the sizes go in front of the codes.
  uint64_t bits = 0;
  for (int v = 0; v < 256; v++) bits += p->freq[v] * c[v].length;
  const uint64_t words = (bits + 31) / 32;
  const uint64_t fork = kForkHeader + 4ull * nodes + (p->count ? 1 : 0) + 4 * words;
  if (fork > UINT32_MAX) {
    tli_fail_errno(ft, TUL_E_FORMAT, "HCOM data of %llu bytes does not fit a MacBinary file",
                   (unsigned long long)fork);
    fclose(p->store), p->store = nullptr;
    return TUL_EOF;
  }
  // Two passes over the samples: the checksum, then the codes.
  uint32_t checksum = 0;
  writer_t w{ft, p->out, 0, true};
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1) {
      uint8_t mac[kMacHeader] = {0};
      const char *base = strrchr(ft->filename, '/');
      base = base ? base + 1 : ft->filename;
      const size_t name_len = std::min<size_t>(strlen(base), 63);
      mac[1] = (uint8_t)name_len;
      memcpy(mac + 2, base, name_len);
      memcpy(mac + 65, "FSSDSFX!", 8);
      tli_put_be32(mac + 83, (uint32_t)fork);
      w.put(mac, sizeof mac);
      uint8_t h[kForkHeader];
      memcpy(h, "HCOM", 4);
      tli_put_be32(h + 4, (uint32_t)p->count);
      tli_put_be32(h + 8, checksum);
      tli_put_be32(h + 12, 1);
      unsigned divisor = 1;
      for (unsigned k = 1; k <= 4; k++)
        if (ft->signal.rate * k == kBaseRate) divisor = k;
      tli_put_be32(h + 16, divisor);
      tli_put_be16(h + 20, (uint16_t)nodes);
      w.put(h, sizeof h);
      for (unsigned i = 0; i < nodes; i++) {
        uint8_t d[4];
        tli_put_be16(d, (uint16_t)dict[i].left), tli_put_be16(d + 2, (uint16_t)dict[i].right);
        w.put(d, 4);
      }
      if (p->count) w.put(&p->first, 1);
    }
    rewind(p->store);
    uint8_t in[kChunk], previous = p->first;
    uint32_t word = 0;
    int used = 0;
    bool first = true;
    size_t got;
    while ((got = fread(in, 1, sizeof in, p->store)) > 0 && w.ok) {
      for (size_t i = 0; i < got; i++) {
        if (first) {
          first = false;
          continue;
        }
        const code_t &code = c[(uint8_t)(in[i] - previous)];
        previous = in[i];
        for (unsigned b = 0; b < code.length; b++) {
          word = word << 1 | ((code.bits[b / 8] >> (7 - b % 8)) & 1);
          if (++used == 32) {
            if (pass == 0) checksum += word;
            else {
              uint8_t be[4];
              tli_put_be32(be, word), w.put(be, 4);
            }
            word = 0, used = 0;
          }
        }
      }
    }
    if (ferror(p->store)) w.ok = false;
    if (used) {
      word <<= 32 - used;
      if (pass == 0) checksum += word;
      else {
        uint8_t be[4];
        tli_put_be32(be, word), w.put(be, 4);
      }
    }
  }
  static const uint8_t zeros[kMacHeader] = {0};
  w.put(zeros, (kMacHeader - fork % kMacHeader) % kMacHeader);
  w.flush();
  fclose(p->store), p->store = nullptr;
  if (!w.ok) {
    tli_fail_errno(ft, TUL_EOF, "can't write HCOM data");
    return TUL_EOF;
  }
  return TUL_SUCCESS;
}

}  // namespace

const tul_format_handler_t *tli_hcom_format_fn(void) {
  static const char *const names[] = {"hcom", nullptr};
  static const unsigned encodings[] = {TUL_ENCODING_HCOM, 8, 0, 0};
  static const double rates[] = {22050, 11025, 7350, 5512.5, 0};
  static const tul_format_handler_t handler = {
      .description = "Macintosh HCOM compressed sound",
      .names = names,
      .flags = TUL_FILE_ENDIAN | TUL_FILE_BIG_ENDIAN | TUL_FILE_MONO,
      .startread = startread,
      .read = hcom_read,
      .startwrite = startwrite,
      .write = hcom_write,
      .stopwrite = stopwrite,
      .write_encodings = encodings,
      .write_rates = rates,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
