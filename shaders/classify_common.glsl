// Shared by the classification shaders: the four draw batches and the classification buffer's layout.
// Batch of an instance: 1 when it is double-sided, plus 2 when it is alpha-clipped (batches 0 and 2 cull back
// faces, 1 and 3 are two-sided; 2 and 3 test the alpha cut-off). The classification buffer holds the four
// batch totals (words 0-3), then four words per group of 32 instance records: the group's count of listed
// triangles per batch (written by the count pass), turned into the group's first list position per batch by
// the offsets pass. The triangle list holds the triangles of batch 0, then 1, 2, 3, each as record << 6 |
// triangle of the record's meshlet.
const uint kGroupSize = 32u;
const uint kBatches = 4u;
const uint kInstanceWordsC = 5u;
uint batch_of(uint flags) { return (flags & 1u) + ((flags >> 1) & 1u) * 2u; }
