// sdm: one-bit sigma-delta modulation for DSD-style streams at high sample rates, with a plain
// modulator and an optional trellis search over output bit sequences. The modulator is shared
// with `dither`, which uses it for a 1-bit target.
#define TUL_MODULE "sdm"
#include "sdm.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Sizes the coefficient and state arrays; the dispatch switches instantiate code for orders 4 to
// 8, so a higher order needs new cases as well as a larger value here.
constexpr int MAX_ORDER = 8;  // loop-filter order
constexpr unsigned MAX_TRELLIS_ORDER = 32;
constexpr unsigned MAX_TRELLIS_NUM = 32;
constexpr unsigned MAX_TRELLIS_LATENCY = 2048;
constexpr unsigned DEFAULT_TRELLIS_NUM = 8;
constexpr unsigned DEFAULT_TRELLIS_LATENCY = 1024;
// One bit per sample of the longest latency: 2048 / 64 = 32 words.
constexpr int RING_WORDS = MAX_TRELLIS_LATENCY / 64;
// Each path is extended by a 0 and by a 1, so a step makes at most 2 * 32 = 64 children.
constexpr int MAX_CHILDREN = 2 * MAX_TRELLIS_NUM;
// The bucket is the key modulo 128, that is the path's seven newest bits. At most 32 children are
// kept at a time, so chains stay short.
constexpr int HASH_BUCKETS = 128;

// Loop filter: output coefficients a (the first `order' non-zero) and resonator coefficients g.
struct sdm_filter_t {
  double a[MAX_ORDER];
  double g[MAX_ORDER];
  // Must be 4 to 8: it selects the template instance, and the unrolled loops read just this many
  // coefficients.
  int order;
  // Compared with the input rate in sdm_init, which takes the first row that fits. Without a
  // filter name this yields the first row of the highest usable rate, so the order of rows within
  // a rate matters too.
  double rate;  // the lowest input rate the filter is designed for
  const char *name;
};

// Ordered by rate, highest first: the first row at or below the input rate is the best fit.
// clang-format off
constexpr sdm_filter_t sdm_filters[] = {
    {{1.00323940832478, 0.354975562370606, 0.0564754047673194, 0.00399067228430322, 0, 0, 0, 0},
     {1.74071110561285e-05, 0, 0.000111672812199443, 0, 0, 0, 0, 0},
     4, 11289600, "clans-4"},
    {{0.86974639784096, 0.358080546314756, 0.0802654082306273, 0.00806528716282692, 0, 0, 0, 0},
     {1.74071110561285e-05, 0, 0.000111672812199443, 0, 0, 0, 0, 0},
     4, 11289600, "sdm-4"},
    {{1.10212073518628, 0.433447134954244, 0.0717865111532609, 0.00448367825425951,
      8.60861641068938e-05, 0, 0, 0},
     {0, 4.36651951230006e-05, 0, 0.000123660417994961, 0, 0, 0, 0},
     5, 11289600, "clans-5"},
    {{0.807768375734983, 0.316440095967511, 0.0738231738259889, 0.0101432044963374,
      0.000646658652275506, 0, 0, 0},
     {0, 4.36651951230006e-05, 0, 0.000123660417994961, 0, 0, 0, 0},
     5, 11289600, "sdm-5"},
    {{0.997000121097967, 0.346002867430604, 0.0574352078895161, 0.00496197900435677,
      0.00021631930133058, 3.4593800794791e-06, 0, 0},
     {8.57500543083848e-06, 0, 6.58398680532347e-05, 0, 0.000130939362595793, 0, 0, 0},
     6, 11289600, "clans-6"},
    {{0.808851952379691, 0.320414766828429, 0.0785858596284593, 0.0124781319607895,
      0.00121202847406105, 5.51622876557856e-05, 0, 0},
     {8.57500543083848e-06, 0, 6.58398680532347e-05, 0, 0.000130939362595793, 0, 0, 0},
     6, 11289600, "sdm-6"},
    {{1.10629931445134, 0.422135693734657, 0.0754595882135669, 0.00707164815703843,
      0.000353092575577382, 8.89662856104825e-06, 5.79674109824069e-08, 0},
     {0, 2.48046933669715e-05, 0, 8.28068362972358e-05, 0, 0.000135653594733585, 0, 0},
     7, 11289600, "clans-7"},
    {{0.782785077952658, 0.301888671316811, 0.0736594376027782, 0.0122068270909817,
      0.00136572694403914, 9.57806082134936e-05, 3.13239368043838e-06, 0},
     {0, 2.48046933669715e-05, 0, 8.28068362972358e-05, 0, 0.000135653594733585, 0, 0},
     7, 11289600, "sdm-7"},
    {{1.15188624720851, 0.545054196257555, 0.138703640845632, 0.0207076444822072,
      0.00185506614417771, 9.6340313561539e-05, 2.69174565706992e-06, 2.22594461751768e-08},
     {5.06749566262594e-06, 0, 4.15924517416912e-05, 0, 9.55783346944871e-05, 0,
      0.000138868728742641, 0},
     8, 11289600, "clans-8"},
    {{0.742329617949054, 0.272509195471757, 0.0641424039739473, 0.0105299412132258,
      0.00123178223428228, 9.94985029720342e-05, 5.13169547054423e-06, 1.2046641104102e-07},
     {5.06749566262594e-06, 0, 4.15924517416912e-05, 0, 9.55783346944871e-05, 0,
      0.000138868728742641, 0},
     8, 11289600, "sdm-8"},
    {{1.19985242167687, 0.539366678861047, 0.107433710905069, 0.00785649993434925, 0, 0, 0, 0},
     {6.96272321944526e-05, 0, 0.000446641365529834, 0, 0, 0, 0, 0},
     4, 5644800, "clans-4"},
    {{0.869935494013007, 0.35784475336919, 0.0800232187246903, 0.00795176796646842, 0, 0, 0, 0},
     {6.96272321944526e-05, 0, 0.000446641365529834, 0, 0, 0, 0, 0},
     4, 5644800, "sdm-4"},
    {{1.12849522129362, 0.502128177800632, 0.110084368682902, 0.0118635667860902,
      0.000471059243536326, 0, 0, 0},
     {0, 0.000174653153894942, 0, 0.00049458050438393, 0, 0, 0, 0},
     5, 5644800, "clans-5"},
    {{0.808016362125685, 0.316129639744972, 0.073483504794311, 0.0100377576971692,
      0.000620309683440734, 0, 0, 0},
     {0, 0.000174653153894942, 0, 0.00049458050438393, 0, 0, 0, 0},
     5, 5644800, "sdm-5"},
    {{1.1383980450863, 0.516338264778321, 0.120760874713903, 0.0153496744585395,
      0.00100733946588732, 2.18223963130981e-05, 0, 0},
     {3.42997276004814e-05, 0, 0.000263342132660038, 0, 0.000523688869916463, 0, 0, 0},
     6, 5644800, "clans-6"},
    {{0.809157514480151, 0.320038611545599, 0.0781955723892726, 0.0123074728674017,
      0.00118346416730106, 5.0430122489481e-05, 0, 0},
     {3.42997276004814e-05, 0, 0.000263342132660038, 0, 0.000523688869916463, 0, 0, 0},
     6, 5644800, "sdm-6"},
    {{0.898180853333862, 0.327985497323439, 0.0638803466871112, 0.00718262647412857,
      0.000451845004995476, 1.49685651672331e-05, 4.22554681245302e-08, 0},
     {0, 9.9216312376634e-05, 0, 0.000331199917300393, 0, 0.000542540771343282, 0, 0},
     7, 5644800, "clans-7"},
    {{0.783148010097334, 0.301437231238902, 0.0731891646224574, 0.0120314098366875,
      0.00132077937193861, 9.11181979169687e-05, 2.59895240306562e-06, 0},
     {0, 9.9216312376634e-05, 0, 0.000331199917300393, 0, 0.000542540771343282, 0, 0},
     7, 5644800, "sdm-7"},
    {{1.0447269805397, 0.462088167600438, 0.113484722685479, 0.0168939738398161,
      0.00155891676875336, 8.23864822188133e-05, 2.39690238375972e-06, -1.75063180618551e-09},
     {2.02698799324546e-05, 0, 0.000166362887238597, 0, 0.000382276797905696, 0,
      0.000555397776875272, 0},
     8, 5644800, "clans-8"},
    {{0.742763211426562, 0.271983157679393, 0.0636389361390464, 0.0103289230528372,
      0.00119045645863092, 9.25357160397986e-05, 4.64982367004083e-06, 8.1428026654784e-08},
     {2.02698799324546e-05, 0, 0.000166362887238597, 0, 0.000382276797905696, 0,
      0.000555397776875272, 0},
     8, 5644800, "sdm-8"},
    {{1.27879853057675, 0.611303913722028, 0.128497083869344, 0.0093666962142173, 0, 0, 0, 0},
     {0.000278489536971958, 0, 0.00178576750808173, 0, 0, 0, 0, 0},
     4, 2822400, "clans-4"},
    {{0.870691905361989, 0.356902669565715, 0.0790540396115068, 0.0074992217252051, 0, 0, 0, 0},
     {0.000278489536971958, 0, 0.00178576750808173, 0, 0, 0, 0, 0},
     4, 2822400, "sdm-4"},
    {{1.09979653514762, 0.48114995210603, 0.103481231987752, 0.0107520561970131,
      0.000308801118488355, 0, 0, 0},
     {0, 0.000698490600683106, 0, 0.00197734357803445, 0, 0, 0, 0},
     5, 2822400, "clans-5"},
    {{0.809008352716413, 0.314889441429587, 0.0721235639855639, 0.0096176901414033,
      0.0005167267470471, 0, 0, 0},
     {0, 0.000698490600683106, 0, 0.00197734357803445, 0, 0, 0, 0},
     5, 2822400, "sdm-5"},
    {{1.07903996429881, 0.481889508657128, 0.11296047041826, 0.0141786764681378,
      0.000890696638761455, 3.12209321540191e-06, 0, 0},
     {0.000137194204516672, 0, 0.00105309113432481, 0, 0.00209365847953595, 0, 0, 0},
     6, 2822400, "clans-6"},
    {{0.810379824203071, 0.318536209193388, 0.0766325098232035, 0.0116280270347611,
      0.00107113013239551, 3.23564051386283e-05, 0, 0},
     {0.000137194204516672, 0, 0.00105309113432481, 0, 0.00209365847953595, 0, 0, 0},
     6, 2822400, "sdm-6"},
    {{1.30828743581024, 0.614252690035661, 0.130284958810903, 0.013128099833149,
      0.000480497172614556, 1.28747977598542e-07, -1.01500259908072e-06, 0},
     {0, 0.000396825873999969, 0, 0.00132436089566069, 0, 0.00216898568341885, 0, 0},
     7, 2822400, "clans-7"},
    {{0.784599817960974, 0.299634346028983, 0.0713049276218066, 0.0113334107086916,
      0.00114497642818158, 7.33018502803093e-05, 6.80633400002018e-07, 0},
     {0, 0.000396825873999969, 0, 0.00132436089566069, 0, 0.00216898568341885, 0, 0},
     7, 2822400, "sdm-7"},
    {{1.18730059129261, 0.566733317291325, 0.140117339676942, 0.0187599862200771,
      0.00127685506908071, 8.76397405988154e-06, -1.90294986721073e-06, -7.39020160622772e-08},
     {8.10778762576884e-05, 0, 0.000665340842513387, 0, 0.00152852264942192, 0, 0.00222035724073886,
      0},
     8, 2822400, "clans-8"},
    {{0.744453769826547, 0.269850507860307, 0.0616093616071757, 0.00952771711245796,
      0.00102903114196526, 6.63758229311911e-05, 2.91124056073927e-06, -4.29323230577427e-08},
     {8.10778762576884e-05, 0, 0.000665340842513387, 0, 0.00152852264942192, 0, 0.00222035724073886,
      0},
     8, 2822400, "sdm-8"},
};
// clang-format on

struct path_t {
  double x[MAX_ORDER];
  // Accumulated squared quantiser input, relative to the cheapest path, which stands at 0 after
  // each step.
  double cost;
  uint32_t key;  // the path's last `trellis order' bits
  int ring;      // index of its ring of recent bits
};

// A candidate made from one path and one new bit. It owns no ring: it refers to its parent's until
// the survivors are known.
struct child_t {
  double x[MAX_ORDER];
  double cost;
  uint32_t key;
  // Index into `paths', valid only until the survivors are copied over it at the end of the step.
  int parent;
  int bit;
  int delayed;  // the parent's bit from `latency' samples earlier
};

}  // namespace

// Allocated zeroed by sdm_init, which is a valid start for the plain modulator. The trellis needs
// a few more fields set, above all the bucket heads and the free rings.
struct sdm_state_t {
  const sdm_filter_t *filter;
  // Plain modulator
  double x[MAX_ORDER];
  // It is 0 before the first sample, so the first step has no feedback to subtract.
  double c;  // previous output, +-1
  // Trellis
  unsigned order, num, latency;
  // Cuts a key down to the last `order' bits.
  uint32_t mask;
  // The live paths are paths[0] to paths[npaths - 1], cheapest first, with distinct keys.
  int npaths;
  // Runs from 0 to latency - 1 and wraps, so the bit found here before it is overwritten is
  // exactly `latency' samples old.
  unsigned pos;          // ring position of the current sample
  uint64_t consumed;     // samples fed, including the zeros of the drain
  // The drain stops once `emitted' reaches this count, so the output is as long as the input.
  uint64_t real_inputs;  // input samples taken from the caller
  uint64_t emitted;      // decisions output
  long long conv_fail;
  // The new paths are built apart from the old ones because children still look up their parent's
  // ring in `paths' while they are copied.
  path_t paths[MAX_TRELLIS_NUM], next_paths[MAX_TRELLIS_NUM];
  child_t children[MAX_CHILDREN];
  // The kept children of a step: slots linked in hash chains by key, and their order by cost.
  int slot_child[MAX_TRELLIS_NUM], slot_next[MAX_TRELLIS_NUM], free_slots[MAX_TRELLIS_NUM];
  // Holds slot numbers, not child indices: go through slot_child to reach the child.
  int by_cost[MAX_TRELLIS_NUM];
  // First slot of each chain or -1. All heads are -1 between steps.
  int bucket[HASH_BUCKETS];
  // A stack of the rings no path owns. Between steps nfree_rings + npaths is 2 * num, and as
  // npaths never exceeds num, at least num rings are free when a step begins.
  int free_rings[2 * MAX_TRELLIS_NUM];
  int nfree_rings;
  uint64_t rings[2 * MAX_TRELLIS_NUM][RING_WORDS];
};

namespace {

// The loop-filter recursion (all right-hand sides use the old state) and the quantiser input.
template <int N>
inline double filter_step(double *xn, const double *x, double diff, const sdm_filter_t *f,
                          double u) {
  // xn and x must be different arrays, since the next line still reads the old x[0].
  xn[0] = x[0] + diff - f->g[0] * x[1];
  // The last stage has no successor; the test replaces it by 0, which for N = 8 also avoids
  // reading past the array.
  for (int k = 1; k < N; ++k) xn[k] = x[k] + x[k - 1] - f->g[k] * (k + 1 < N ? x[k + 1] : 0.);
  // The output is formed from the new state plus the input itself, so the feedback in `diff'
  // already counts in this y.
  double y = u;
  for (int k = 0; k < N; ++k) y += f->a[k] * xn[k];
  return y;
}

// Full scale maps to +-0.5, the half modulation a one-bit loop can follow stably.
inline double scale_input(tul_sample_t s) {
  // The divisor is 2 * 2147483647, so a sample of 2147483647 becomes 0.5.
  return s / 4294967294.0;
}

inline tul_sample_t bit_sample(int bit) {
  // Both levels have the same magnitude, so equally many ones and zeros average to exactly 0.
  return bit ? TUL_SAMPLE_MAX : -TUL_SAMPLE_MAX;
}

// Works on local copies of the state and stores them at the end, so a stream may be cut into calls
// at any sample. With zero input from a fresh state, y is 0 and the first output is +1; the
// feedback then makes y = -a[0], giving -1, next y = -a[1], giving -1 again, after which the sum
// turns the output back to +1 with the coefficients of the first row.
template <int N>
void plain_process(sdm_state_t *p, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t n) {
  const sdm_filter_t *f = p->filter;
  double x[MAX_ORDER], xn[MAX_ORDER];
  memcpy(x, p->x, sizeof x);
  double c = p->c;
  for (size_t i = 0; i < n; ++i) {
    const double u = scale_input(ibuf[i]);
    const double y = filter_step<N>(xn, x, u - c, f, u);
    // Copies N values only: the rest of xn is never written, while the rest of x keeps what it was
    // loaded with.
    memcpy(x, xn, sizeof(double) * N);
    // The sign bit decides, so +0 gives +1 and -0 gives -1.
    c = std::signbit(y) ? -1 : 1;
    obuf[i] = (tul_sample_t)(c * TUL_SAMPLE_MAX);
  }
  memcpy(p->x, x, sizeof x);
  p->c = c;
}

inline int ring_bit(const uint64_t *ring, unsigned pos) {
  // Position 130, for example, is bit 2 of word 2.
  return (int)(ring[pos >> 6] >> (pos & 63) & 1);
}

inline void set_ring_bit(uint64_t *ring, unsigned pos, int bit) {
  // The cast matters: the shift count goes up to 63.
  const uint64_t m = (uint64_t)1 << (pos & 63);
  ring[pos >> 6] = bit ? ring[pos >> 6] | m : ring[pos >> 6] & ~m;
}

// Removes the kept slot s (at position at in by_cost) from its hash chain and the cost order.
void remove_slot(sdm_state_t *p, int s, int at, int *nkept) {
  // Walks the links rather than the slots, so the head and a middle link are changed alike. Slot s
  // must be in the chain, and slot_child[s] must still name its child, whose key selects the
  // bucket.
  int *link = &p->bucket[p->children[p->slot_child[s]].key % HASH_BUCKETS];
  while (*link != s) link = &p->slot_next[*link];
  *link = p->slot_next[s];
  memmove(&p->by_cost[at], &p->by_cost[at + 1], sizeof(int) * (size_t)(*nkept - at - 1));
  --*nkept;
  // The free slots fill the first num - nkept entries of the stack. With num = 8 and nkept going
  // from 8 to 7, the slot lands in entry 0, just where insert_child looks for it next.
  p->free_slots[p->num - (unsigned)*nkept - 1] = s;
}

// Keeps child ci, after the kept children of equal or lower cost.
void insert_child(sdm_state_t *p, int ci, int *nkept) {
  // Needs nkept < num, otherwise the index would lie below the stack; trellis_step removes a slot
  // first when all are taken.
  const int s = p->free_slots[p->num - (unsigned)*nkept - 1];
  const child_t &ch = p->children[ci];
  p->slot_child[s] = ci;
  int *head = &p->bucket[ch.key % HASH_BUCKETS];
  p->slot_next[s] = *head;
  *head = s;
  // Searches from the dear end and stops at an equal cost. Among costs 1, 2, 2, 5 a new 2 goes to
  // position 3, in front of the 5.
  int at = *nkept;
  while (at > 0 && p->children[p->slot_child[p->by_cost[at - 1]]].cost > ch.cost) --at;
  memmove(&p->by_cost[at + 1], &p->by_cost[at], sizeof(int) * (size_t)(*nkept - at));
  p->by_cost[at] = s;
  ++*nkept;
}

// One sample through the trellis; returns the bit decided `latency' samples ago.
template <int N>
int trellis_step(sdm_state_t *p, double u) {
  // The step extends every path both ways, takes the oldest bit of the cheapest result as the
  // decision, keeps the best children that agree with it, and then moves their histories into
  // rings.
  const sdm_filter_t *f = p->filter;
  const int nchildren = 2 * p->npaths;
  int best = 0;
  for (int i = 0; i < p->npaths; ++i) {
    const path_t &parent = p->paths[i];
    // Must be read before the new bits are stored, as they go to the same position. During the
    // first `latency' steps it is 0 for every path, because the rings start zeroed and copies
    // carry the unwritten zeros along.
    const int delayed = ring_bit(p->rings[parent.ring], p->pos);
    for (int bit = 0; bit < 2; ++bit) {
      const int ci = 2 * i + bit;
      child_t &ch = p->children[ci];
      // The candidate bit is fed back at once: a 1 stands for an output of +1 and a 0 for -1, and
      // the child is charged for the quantiser input this leaves.
      const double y = filter_step<N>(ch.x, parent.x, bit ? u - 1 : u + 1, f, u);
      ch.cost = parent.cost + y * y;
      ch.key = ((parent.key << 1) | (uint32_t)bit) & p->mask;
      ch.parent = i;
      ch.bit = bit;
      ch.delayed = delayed;
      // Strictly less, so a tie goes to the earlier child, whose parent was no dearer. For ci = 0
      // the child is compared with itself, which changes nothing.
      if (ch.cost < p->children[best].cost) best = ci;
    }
  }
  const int emit = p->children[best].delayed;

  // Survivors: one per key, the cheapest num of those agreeing on the emitted bit.
  int nkept = 0;
  // Fills the stack so that slot 0 is taken first.
  for (unsigned s = 0; s < p->num; ++s) p->free_slots[s] = (int)(p->num - 1 - s);
  for (int ci = 0; ci < nchildren; ++ci) {
    const child_t &ch = p->children[ci];
    // The decision is about to be output, so a path with another bit there would continue a
    // history that was never sent. The best child agrees by definition, so at least one child is
    // kept.
    if (ch.delayed != emit) continue;
    // Looks for a kept child with the same recent bits; of two such children only the cheaper
    // stays.
    int s = p->bucket[ch.key % HASH_BUCKETS];
    while (s >= 0 && p->children[p->slot_child[s]].key != ch.key) s = p->slot_next[s];
    if (s >= 0) {
      // On equal cost the child already kept stays.
      if (!(ch.cost < p->children[p->slot_child[s]].cost)) continue;
      int at = 0;
      while (p->by_cost[at] != s) ++at;
      remove_slot(p, s, at, &nkept);
    } else if ((unsigned)nkept == p->num) {
      // All slots are taken: the new child has to beat the dearest kept one and then replaces it.
      const int last = p->by_cost[nkept - 1];
      if (!(ch.cost < p->children[p->slot_child[last]].cost)) continue;
      remove_slot(p, last, nkept - 1, &nkept);
    }
    // Whenever a slot was removed above, this fills it again, so the number kept never falls from
    // one child to the next.
    insert_child(p, ci, &nkept);
  }

  // Rings: a parent's ring passes to its first surviving child, later children get copies;
  // the rings of parents without survivors are free again.
  bool has_survivor[MAX_TRELLIS_NUM] = {};
  // Survivors are marked by parent first, so that a ring is released only when no child will
  // inherit or copy it.
  for (int k = 0; k < nkept; ++k)
    has_survivor[p->children[p->slot_child[p->by_cost[k]]].parent] = true;
  for (int i = 0; i < p->npaths; ++i)
    if (!has_survivor[i]) p->free_rings[p->nfree_rings++] = p->paths[i].ring;
  bool ring_taken[MAX_TRELLIS_NUM] = {};
  // Exists because at least one child is always kept.
  const double least = p->children[p->slot_child[p->by_cost[0]]].cost;
  for (int k = 0; k < nkept; ++k) {
    const int s = p->by_cost[k];
    const child_t &ch = p->children[p->slot_child[s]];
    path_t &np = p->next_paths[k];
    memcpy(np.x, ch.x, sizeof(double) * N);
    // Only differences between costs count. Subtracting the least, so that 10.5 and 12 become 0
    // and 1.5, keeps the sums from growing over a long stream and losing precision.
    np.cost = ch.cost - least;
    np.key = ch.key;
    const int parent_ring = p->paths[ch.parent].ring;
    if (!ring_taken[ch.parent]) {
      ring_taken[ch.parent] = true;
      np.ring = parent_ring;
    } else {
      np.ring = p->free_rings[--p->nfree_rings];
      // Copies the whole ring, which also wipes whatever its former owner left in it.
      memcpy(p->rings[np.ring], p->rings[parent_ring], sizeof p->rings[0]);
    }
    // Removed slots have already been unlinked, so clearing the buckets of the kept children
    // leaves all heads at -1 without a sweep over 128 entries.
    p->bucket[ch.key % HASH_BUCKETS] = -1;
  }
  // Replaces the bit read as `delayed' above; the new one comes back after `latency' steps.
  // Siblings may differ in this bit, which is why each path needs a ring of its own.
  for (int k = 0; k < nkept; ++k)
    set_ring_bit(p->rings[p->next_paths[k].ring], p->pos,
                 p->children[p->slot_child[p->by_cost[k]]].bit);

  // Only the agreement test can shrink the set. Parents have distinct keys and a child key can
  // come from at most two of them, so there are always at least npaths different child keys.
  if (nkept < p->npaths) ++p->conv_fail;
  // The survivors were written in cost order, so paths[0] is the cheapest again.
  memcpy(p->paths, p->next_paths, sizeof(path_t) * (size_t)nkept);
  p->npaths = nkept;
  if (++p->pos == p->latency) p->pos = 0;
  return emit;
}

template <int N>
void trellis_run(sdm_state_t *p, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *ilen,
                 size_t *olen, bool draining) {
  size_t i = 0, o = 0;
  for (;;) {
    // Tested before the sample is counted. With a latency of 1024, samples 0 to 1023 give no
    // output and sample 1024 releases the decision for sample 0.
    const bool primed = p->consumed >= p->latency;
    // An input of 100 samples at a latency of 1024 is drained by 924 silent steps followed by 100
    // that give output. With no input at all, the drain ends at once.
    if (draining ? p->emitted == p->real_inputs : i == *ilen) break;
    // Checked before the step, since its decision would otherwise have nowhere to go. Until the
    // trellis is primed, input is taken even with no room for output.
    if (primed && o == *olen) break;
    // ibuf is null during the drain and must not be read then.
    const int bit = trellis_step<N>(p, draining ? 0. : scale_input(ibuf[i]));
    if (!draining) ++i, ++p->real_inputs;
    ++p->consumed;
    if (primed) obuf[o++] = bit_sample(bit), ++p->emitted;
  }
  *ilen = i;
  *olen = o;
}

void trellis_dispatch(sdm_state_t *p, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *ilen,
                      size_t *olen, bool draining) {
  // The template argument must equal the filter's order; order 8 takes the default case.
  switch (p->filter->order) {
    case 4: return trellis_run<4>(p, ibuf, obuf, ilen, olen, draining);
    case 5: return trellis_run<5>(p, ibuf, obuf, ilen, olen, draining);
    case 6: return trellis_run<6>(p, ibuf, obuf, ilen, olen, draining);
    case 7: return trellis_run<7>(p, ibuf, obuf, ilen, olen, draining);
    default: return trellis_run<8>(p, ibuf, obuf, ilen, olen, draining);
  }
}

}  // namespace

// The limits are checked even when trellis_order is 0, although size and latency then have no
// effect. They guard the fixed arrays of the state.
sdm_state_t *sdm_init(const char *filter_name, double rate, unsigned trellis_order,
                      unsigned trellis_num, unsigned trellis_latency) {
  if (trellis_order > MAX_TRELLIS_ORDER) {
    tli_fail("trellis order too high (max %d)", (int)MAX_TRELLIS_ORDER);
    return nullptr;
  }
  if (trellis_num > MAX_TRELLIS_NUM) {
    tli_fail("trellis size too high (max %d)", (int)MAX_TRELLIS_NUM);
    return nullptr;
  }
  if (trellis_latency > MAX_TRELLIS_LATENCY) {
    tli_fail("trellis latency too high (max %d)", (int)MAX_TRELLIS_LATENCY);
    return nullptr;
  }
  const sdm_filter_t *filter = nullptr;
  // Both the name and the rate have to match. At 3072000 Hz, for example, the rows for 2822400 are
  // the first that qualify.
  for (const sdm_filter_t &f : sdm_filters)
    if ((!filter_name || strcmp(filter_name, f.name) == 0) && f.rate <= rate) {
      filter = &f;
      break;
    }
  if (!filter) {
    // A known filter at too low a rate: the input is PCM, not at a DSD rate.
    double lowest = 0;
    // Finds the lowest rate of any row with this name. It stays 0 only if the name is unknown,
    // which tells the two error messages apart.
    for (const sdm_filter_t &f : sdm_filters)
      if ((!filter_name || strcmp(filter_name, f.name) == 0) && (lowest == 0 || f.rate < lowest)) lowest = f.rate;
    if (lowest > 0)
      tli_fail("needs a DSD rate of at least %.0f Hz, not %g Hz; put `rate %.0f' before it", lowest, rate, lowest);
    else
      tli_fail("invalid filter name `%s'", filter_name ? filter_name : "(default)");
    return nullptr;
  }
  sdm_state_t *p = (sdm_state_t *)tli_calloc(1, sizeof *p);
  p->filter = filter;
  p->order = trellis_order;
  if (trellis_order) {
    p->num = trellis_num ? trellis_num : DEFAULT_TRELLIS_NUM;
    p->latency = trellis_latency ? trellis_latency : DEFAULT_TRELLIS_LATENCY;
    // The shift is done in 64 bits because the order may be 32. Order 3 gives 7, order 32 gives
    // all 32 bits set.
    p->mask = (uint32_t)(((uint64_t)1 << trellis_order) - 1);
    p->npaths = 1;  // all zero: state, cost, key and ring 0
    // Ring 0 already belongs to the first path, so only the rings from 1 up are free.
    for (int r = 2 * (int)p->num - 1; r >= 1; --r) p->free_rings[p->nfree_rings++] = r;
    // The zero from the allocation would mean slot 0, so empty buckets have to be marked.
    for (int &b : p->bucket) b = -1;
  }
  return p;
}

int sdm_process(sdm_state_t *p, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *ilen,
                size_t *olen) {
  if (p->order) {
    // trellis_run sets both counts itself; they may differ, as the first samples give no output.
    trellis_dispatch(p, ibuf, obuf, ilen, olen, false);
    return TUL_SUCCESS;
  }
  // The plain modulator gives one output per input, so the smaller count limits both.
  const size_t n = *ilen < *olen ? *ilen : *olen;
  switch (p->filter->order) {
    case 4: plain_process<4>(p, ibuf, obuf, n); break;
    case 5: plain_process<5>(p, ibuf, obuf, n); break;
    case 6: plain_process<6>(p, ibuf, obuf, n); break;
    case 7: plain_process<7>(p, ibuf, obuf, n); break;
    default: plain_process<8>(p, ibuf, obuf, n); break;
  }
  *ilen = *olen = n;
  return TUL_SUCCESS;
}

int sdm_drain(sdm_state_t *p, tul_sample_t *obuf, size_t *olen) {
  // The plain modulator holds nothing back.
  if (!p->order) {
    *olen = 0;
    return TUL_EOF;
  }
  size_t ilen = 0;
  trellis_dispatch(p, nullptr, obuf, &ilen, olen, true);
  // An empty result signals the end, so callers must offer room for at least one sample.
  return *olen ? TUL_SUCCESS : TUL_EOF;
}

void sdm_close(sdm_state_t *p) {
  if (!p) return;
  if (p->conv_fail) tli_warn("failed to converge %lld times", p->conv_fail);
  tli_free(p);
}

// ---------------------------------------------------------------------------
// The sdm effect

namespace {

// The modulator follows a single signal, so each channel needs an instance of its own.
struct priv_t {
  sdm_state_t *sdm;
  // An owned copy, or null to let the rate choose the filter.
  char *filter_name;
  // An order of 0 selects the plain modulator, and the other two are then ignored: -n and -l take
  // effect only together with -t.
  unsigned trellis_order, trellis_num, trellis_lat;  // 0: default
};
TLI_PLAIN_PRIV(priv_t);

// A whole-text number within [lo, hi], truncated to an integer.
bool parse_parameter(tul_effect_t *effp, const char *arg, const char *name, double lo, double hi,
                     unsigned *value) {
  char *end;
  const double d = strtod(arg, &end);
  // Rejects text without a number, text after the number and, through the negated range test, NaN.
  // A value such as 8.7 passes and becomes 8.
  if (end == arg || *end || !(d >= lo && d <= hi)) {
    tli_effect_fail(effp, "parameter `%s' must be between %g and %g", name, lo, hi);
    return false;
  }
  *value = (unsigned)d;
  return true;
}

int getopts(tul_effect_t *effp, int argc, char **argv) {
  priv_t *p = tli_priv<priv_t>(effp);
  tli_getopt_t opts;
  tli_getopt_init(argc, argv, "+f:t:n:l:", nullptr, 0, 1, &opts);
  int c;
  while ((c = tli_getopt(&opts)) != -1) switch (c) {
      case 'f':
        // A repeated -f replaces the earlier name, whose copy is released first.
        tli_free(p->filter_name);
        p->filter_name = tli_strdup(opts.arg);
        break;
      case 't':
        if (!parse_parameter(effp, opts.arg, "p->trellis_order", 3, 32, &p->trellis_order))
          return tli_usage(effp);
        break;
      case 'n':
        if (!parse_parameter(effp, opts.arg, "p->trellis_num", 4, 32, &p->trellis_num))
          return tli_usage(effp);
        break;
      case 'l':
        if (!parse_parameter(effp, opts.arg, "p->trellis_lat", 100, 2048, &p->trellis_lat))
          return tli_usage(effp);
        break;
      default: tli_effect_fail(effp, "invalid option `-%c'", opts.opt); return tli_usage(effp);
    }
  // The effect takes options only, so any argument left over is an error.
  return opts.ind < argc ? tli_usage(effp) : TUL_SUCCESS;
}

int start(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  p->sdm = sdm_init(p->filter_name, effp->in_signal.rate, p->trellis_order, p->trellis_num,
                    p->trellis_lat);
  // sdm_init has already reported the reason.
  if (!p->sdm) return TUL_EOF;
  // The output takes just two values, so one bit describes it.
  effp->out_signal.precision = 1;
  return TUL_SUCCESS;
}

int flow(tul_effect_t *effp, const tul_sample_t *ibuf, tul_sample_t *obuf, size_t *isamp,
         size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  return sdm_process(p->sdm, ibuf, obuf, isamp, osamp);
}

int drain(tul_effect_t *effp, tul_sample_t *obuf, size_t *osamp) {
  priv_t *p = tli_priv<priv_t>(effp);
  return sdm_drain(p->sdm, obuf, osamp);
}

int stop(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  // Reports how often the trellis lost paths. The filter name stays until `kill', because `start'
  // reads it.
  sdm_close(p->sdm);
  p->sdm = nullptr;
  return TUL_SUCCESS;
}

// The filter name is shared by the per-channel instances and released once.
void kill(tul_effect_t *effp) {
  priv_t *p = tli_priv<priv_t>(effp);
  tli_free(p->filter_name);
  p->filter_name = nullptr;
}

}  // namespace

const tul_effect_handler_t *tli_sdm_effect_fn(void) {
  static const tul_effect_handler_t handler = {
      .name = "sdm",
      .usage = "[-f filter] [-t order] [-n num] [-l latency]\n"
            "  -f       Noise-shaping filter\n"
            "           Advanced options:\n"
            "  -t       Override trellis order\n"
            "  -n       Override number of trellis paths\n"
            "  -l       Override trellis latency",
      .flags = TUL_EFFECT_CHANGES_PRECISION,
      .getopts = getopts,
      .start = start,
      .flow = flow,
      .drain = drain,
      .stop = stop,
      .kill = kill,
      .priv_size = tli_priv_size<priv_t>(),
  };
  return &handler;
}
