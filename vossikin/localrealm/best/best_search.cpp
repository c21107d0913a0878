#include "best_search.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "passage_window.h"
#include "term_folding.h"
#include "vk/parallel.h"
#include "vk/text.h"

namespace vk::realm::best {

namespace stdshard = vk::shard;

std::vector<QueryTerm> query_terms(std::string_view question, TermFolder& folder) {
  std::vector<QueryTerm> terms;
  if (!vk::text::is_valid_utf8(question)) return terms;
  const std::string normalised = vk::text::norm(question);
  for (std::string_view token : vk::text::tok(normalised)) {
    if (!is_word_token(token)) continue;
    std::string lower = vk::text::to_lower(token);
    if (is_ranking_stop_word(lower)) continue;
    if (vk::text::code_point_count(token) < 2 && lower == token &&
        !std::isdigit(static_cast<unsigned char>(token[0]))) {
      continue;  // a lone lower-case letter
    }
    std::string stem = fold_word(folder, token);
    auto it = std::find_if(terms.begin(), terms.end(), [&](const QueryTerm& t) { return t.stem == stem; });
    if (it == terms.end()) {
      terms.push_back(QueryTerm{std::move(stem), {}, {}});
      it = terms.end() - 1;
    }
    if (std::find(it->surfaces.begin(), it->surfaces.end(), token) == it->surfaces.end())
      it->surfaces.emplace_back(token);
    if (std::find(it->lowers.begin(), it->lowers.end(), lower) == it->lowers.end())
      it->lowers.push_back(std::move(lower));
  }
  return terms;
}

namespace {

// A symbol of the shard that matches a question term, with the share of an exact match
// its occurrences count.
struct WeightedSymbol {
  uint32_t id;
  double weight;
};

// How one question term meets one shard.
struct TermInShard {
  std::vector<WeightedSymbol> symbols;
  // Weighted body occurrences per document, by ascending document.
  std::vector<std::pair<uint32_t, double>> body;
  std::span<const stdshard::DocumentOccurrences> titles;
  int64_t documents = 0;  // documents holding the term in body or title
};

struct ShardMatches {
  std::vector<TermInShard> terms;
};

double match_weight(std::string_view surface, const QueryTerm& term, const BestTuning& tuning) {
  if (std::find(term.surfaces.begin(), term.surfaces.end(), surface) != term.surfaces.end()) return 1.0;
  const std::string lower = vk::text::to_lower(surface);
  if (std::find(term.lowers.begin(), term.lowers.end(), lower) != term.lowers.end()) return tuning.case_weight;
  return tuning.stem_weight;
}

// The symbols of the shard that match each question term.
ShardMatches resolve_symbols(const stdshard::ShardDecoder& shard, const ShardTerms& index,
                             const std::vector<QueryTerm>& query, const BestTuning& tuning) {
  ShardMatches out;
  out.terms.resize(query.size());
  for (size_t t = 0; t < query.size(); ++t) {
    TermInShard& term = out.terms[t];
    for (uint32_t id : index.symbols_by_stem.find(query[t].stem)) {
      term.symbols.push_back({id, match_weight(shard.vocab()[id], query[t], tuning)});
    }
    term.titles = index.titles_by_stem.find(query[t].stem);
  }
  return out;
}

size_t postings_of(const stdshard::ShardDecoder& shard, const ShardMatches& matches) {
  size_t n = 0;
  for (const TermInShard& term : matches.terms) {
    for (const WeightedSymbol& symbol : term.symbols) n += shard.posting_count(symbol.id);
  }
  return n;
}

// Several symbols' lists in one, by ascending document, each document's weights added:
// through an array over the shard's documents when the lists cover many of them, else by
// sorting.
void merge_by_document(std::vector<std::pair<uint32_t, double>>& body, size_t documents) {
  if (body.size() * 8 >= documents) {
    std::vector<double> sum(documents, 0.0);
    std::vector<char> seen(documents, 0);
    for (const auto& [doc, weight] : body) {
      sum[doc] += weight;
      seen[doc] = 1;
    }
    body.clear();
    for (uint32_t d = 0; d < documents; ++d) {
      if (seen[d]) body.emplace_back(d, sum[d]);
    }
    return;
  }
  std::sort(body.begin(), body.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t kept = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (kept > 0 && body[kept - 1].first == body[i].first) {
      body[kept - 1].second += body[i].second;
    } else {
      body[kept++] = body[i];
    }
  }
  body.resize(kept);
}

// Each term's weighted occurrences per document, and the documents holding it.
void gather_occurrences(const stdshard::ShardDecoder& shard, const ShardTerms& index, ShardMatches& matches) {
  for (TermInShard& term : matches.terms) {
    for (const WeightedSymbol& symbol : term.symbols) {
      auto add = [&](const auto& list) {
        for (const auto& o : list) term.body.emplace_back(o.doc, o.count * symbol.weight);
      };
      if (shard.posting_count(symbol.id) >= ShardTerms::kFrequentRow) {
        add(index.frequent_occurrences(symbol.id));
      } else {
        add(shard.occurrences_by_document(symbol.id));
      }
    }
    if (term.symbols.size() > 1) merge_by_document(term.body, shard.docs().size());
    // Documents in either list, counted by walking both in order.
    const size_t titles = term.titles.size();
    size_t i = 0, j = 0;
    while (i < term.body.size() || j < titles) {
      const uint32_t a = i < term.body.size() ? term.body[i].first : UINT32_MAX;
      const uint32_t b = j < titles ? term.titles[j].doc : UINT32_MAX;
      if (a <= b) ++i;
      if (b <= a) ++j;
      ++term.documents;
    }
  }
}

struct Scored {
  size_t shard;
  uint32_t doc;
  double score;
};

// Ranks by score, then by realm order (shard, then document), so that ties are stable.
bool better(const Scored& a, const Scored& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.shard != b.shard) return a.shard < b.shard;
  return a.doc < b.doc;
}

void keep_best(std::vector<Scored>& list, size_t n) {
  if (list.size() > n) {
    std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n), list.end(), better);
    list.resize(n);
  }
  std::sort(list.begin(), list.end(), better);
}

struct Collection {
  double documents = 0;
  double mean_length = 1;
  double mean_title = 1;
};

// BM25F: body and title occurrences, each normalised by its own length, weighed
// together and saturated once per term.
std::vector<Scored> score_shard(size_t shard_index, const stdshard::ShardDecoder& shard, const ShardTerms& index,
                                const ShardMatches& matches, const std::vector<double>& idf, const Collection& c,
                                const BestTuning& tuning, size_t pool) {
  const size_t docs = shard.docs().size();
  std::vector<double> score(docs, 0.0);
  std::vector<uint32_t> touched;
  auto body_norm = [&](uint32_t d) {
    const stdshard::DocRange range = shard.document(d);
    return 1 - tuning.b + tuning.b * static_cast<double>(range.end - range.start) / c.mean_length;
  };
  auto title_norm = [&](uint32_t d) {
    return 1 - tuning.title_b + tuning.title_b * static_cast<double>(index.title_words[d]) / c.mean_title;
  };
  for (size_t t = 0; t < matches.terms.size(); ++t) {
    const TermInShard& term = matches.terms[t];
    const size_t titles = term.titles.size();
    size_t i = 0, j = 0;
    while (i < term.body.size() || j < titles) {
      const uint32_t a = i < term.body.size() ? term.body[i].first : UINT32_MAX;
      const uint32_t b = j < titles ? term.titles[j].doc : UINT32_MAX;
      const uint32_t d = std::min(a, b);
      double tf = 0;
      if (a == d) tf += term.body[i++].second / body_norm(d);
      if (b == d) tf += tuning.title_weight * term.titles[j++].count / title_norm(d);
      if (score[d] == 0) touched.push_back(d);
      score[d] += idf[t] * tf * (tuning.k1 + 1) / (tuning.k1 + tf);
    }
  }
  std::vector<Scored> out;
  out.reserve(touched.size());
  for (uint32_t d : touched) out.push_back(Scored{shard_index, d, score[d]});
  keep_best(out, pool);
  return out;
}

// Every occurrence of the question's words in the document, by position.
std::vector<Match> matches_in(const stdshard::ShardDecoder& shard, const ShardMatches& matches,
                              const stdshard::DocRange& doc) {
  std::vector<Match> out;
  for (size_t t = 0; t < matches.terms.size(); ++t) {
    for (const WeightedSymbol& symbol : matches.terms[t].symbols) {
      for (uint32_t p : shard.positions_between(symbol.id, doc.start, doc.end)) {
        out.push_back(Match{p, static_cast<uint32_t>(t)});
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const Match& a, const Match& b) { return a.position < b.position; });
  return out;
}

// Closeness: neighbouring occurrences of two different question words, weighed by the
// rarer word's weight and by how near they stand (1 for adjacent words, a quarter for
// one word between them, …), saturated so that one close pair counts most.
double closeness(const std::vector<Match>& matches, const std::vector<double>& idf) {
  constexpr int64_t kFarthest = 16;  // positions: about eight words
  double sum = 0;
  for (size_t i = 1; i < matches.size(); ++i) {
    const Match& a = matches[i - 1];
    const Match& b = matches[i];
    if (a.term == b.term) continue;
    const int64_t distance = b.position - a.position;
    if (distance > kFarthest) continue;
    const double words = std::max<double>(1.0, static_cast<double>(distance) / 2);
    sum += std::min(idf[a.term], idf[b.term]) / (words * words);
  }
  return sum / (1 + sum / (idf.empty() ? 1 : *std::max_element(idf.begin(), idf.end())));
}

}  // namespace

std::vector<RankedPassage> rank(std::span<const ShardRef> collection, std::string_view question, int k,
                                int snippet_positions, const BestTuning& tuning) {
  if (k <= 0) return {};
  thread_local TermFolder folder;  // a stemmer is cheap to keep and dear to make per question
  const std::vector<QueryTerm> query = query_terms(question, folder);
  if (query.empty()) return {};

  auto shard_at = [&](size_t s) -> const stdshard::ShardDecoder& { return *collection[s].shard; };
  auto terms_at = [&](size_t s) -> const ShardTerms& { return *collection[s].terms; };
  std::vector<ShardMatches> matches(collection.size());
  size_t postings = 0;
  for (size_t s = 0; s < collection.size(); ++s) {
    matches[s] = resolve_symbols(shard_at(s), terms_at(s), query, tuning);
    postings += postings_of(shard_at(s), matches[s]);
  }
  // Threads pay off only for long rows: a small question on a small pack runs here.
  constexpr size_t kPostingsWorthAThread = 200000;
  const size_t workers = std::max<size_t>(1, postings / kPostingsWorthAThread);
  vk::parallel_for(collection.size(), workers,
                   [&](size_t s) { gather_occurrences(shard_at(s), terms_at(s), matches[s]); });

  Collection c;
  double length = 0, title_words = 0;
  for (size_t s = 0; s < collection.size(); ++s) {
    c.documents += static_cast<double>(shard_at(s).docs().size());
    length += static_cast<double>(shard_at(s).total());
    for (uint32_t w : terms_at(s).title_words) title_words += w;
  }
  if (c.documents == 0) return {};
  c.mean_length = std::max(1.0, length / c.documents);
  c.mean_title = std::max(1.0, title_words / c.documents);
  std::vector<double> idf(query.size());
  for (size_t t = 0; t < query.size(); ++t) {
    double df = 0;
    for (const auto& m : matches) df += static_cast<double>(m.terms[t].documents);
    idf[t] = std::log(1 + (c.documents - df + 0.5) / (df + 0.5));
  }

  const size_t pool = static_cast<size_t>(std::max(tuning.rerank_pool, k));
  std::vector<std::vector<Scored>> per_shard(collection.size());
  vk::parallel_for(collection.size(), workers, [&](size_t s) {
    per_shard[s] = score_shard(s, shard_at(s), terms_at(s), matches[s], idf, c, tuning, pool);
  });
  std::vector<Scored> first;
  for (auto& list : per_shard) first.insert(first.end(), list.begin(), list.end());
  keep_best(first, pool);

  // The closeness bonus needs each document's positions: only the first ranking's best
  // are ranked again with it.
  std::vector<std::vector<Match>> found(first.size());
  vk::parallel_for(first.size(), workers, [&](size_t i) {
    const stdshard::ShardDecoder& shard = shard_at(first[i].shard);
    found[i] = matches_in(shard, matches[first[i].shard], shard.document(first[i].doc));
    first[i].score += tuning.proximity_weight * closeness(found[i], idf);
  });
  std::vector<size_t> order(first.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return better(first[a], first[b]); });
  order.resize(std::min(order.size(), static_cast<size_t>(k)));

  std::vector<RankedPassage> passages(order.size());
  vk::parallel_for(order.size(), workers, [&](size_t i) {
    const Scored& s = first[order[i]];
    const stdshard::ShardDecoder& shard = shard_at(s.shard);
    const stdshard::DocRange doc = shard.document(s.doc);
    const Window w = choose_window(shard, doc, found[order[i]], idf, snippet_positions);
    passages[i] = RankedPassage{s.shard, Passage{std::string(doc.label), std::llround(std::max(0.0, s.score) * 1000),
                                                 trim_markup_edges(shard.decode(w.start, w.end))}};
  });
  return passages;
}

}  // namespace vk::realm::best
