// The weights of the best-passages ranking. The defaults are what the retrieval-quality
// benchmark (bench/quality) measured best; callers other than benchmarks keep them.
#pragma once

namespace vk::realm {

struct BestTuning {
  // Term-frequency saturation and document-length normalisation of the body.
  double k1 = 1.2;
  double b = 0.5;
  // A title word counts this many body occurrences; titles are normalised more gently.
  double title_weight = 4.0;
  double title_b = 0.3;
  // An occurrence that matches the question's word only in another case, or only by its
  // stem, counts this share of an exact one.
  double case_weight = 0.9;
  double stem_weight = 0.6;
  // The bonus for question words standing close together, relative to one word's weight.
  double proximity_weight = 2.0;
  // How many documents of the first ranking are ranked again with the closeness bonus.
  int rerank_pool = 15;
};

}  // namespace vk::realm
