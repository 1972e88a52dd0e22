// Shared by the classification shaders: the four draw batches and the classification buffer's layout.
// Batch of an instance: 1 when it is double-sided, plus 2 when it is alpha-clipped (batches 0 and 2 cull back
// faces, 1 and 3 are two-sided; 2 and 3 test the alpha cut-off). The classification buffer holds the four
// batch totals (words 0-3), then four words per group of 32 instance records: the group's count per batch
// (written by the count pass), turned into the group's first list position per batch by the offsets pass.
// While the scene has fewer than kPackedRecords instance records, those group words keep their count or
// position in the low 24 bits and, in the high 8 bits, which of the group's records the count pass kept (word k
// holds records 8k to 8k + 7), so the write pass need not repeat the view test.
// The batch-indirection list holds the instance records of batch 0, then 1, 2, 3, and its last four words
// the first list position of each batch (the forward vertex shaders read them).
const uint kGroupSize = 32u;
const uint kBatches = 4u;
const uint kInstanceWordsC = 5u;
const uint kPackedRecords = 1u << 24u;
const uint kPositionBits = 0xFFFFFFu;
uint batch_of(uint flags) { return (flags & 1u) + ((flags >> 1) & 1u) * 2u; }
