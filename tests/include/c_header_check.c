/* The C header compiles as strict C99 and its records build as a host would
 * write them, positional initialisers included. */
#include "morvat_prover.h"

static const uint8_t cells[4] = {0, 1, 1, 0};
static const morvat_column column = {MORVAT_COL_BIT, 4, cells};
static const morvat_chiplet_witness chiplet = {&column, 1, 4};

int morvat_c_header_check(void);
int morvat_c_header_check(void) {
  return (int)chiplet.columns->col_type + (int)chiplet.n_columns + (int)(chiplet.num_rows - column.num_rows) +
         MORVAT_ERR_RNG - MORVAT_OK;
}
