/*
 * Builds the chiplet in one pass: the generator, its powers and the expected column types come
 * first, then the circuit made from them. The circuit's declared columns must match the expected
 * types before it is moved into the result. The factory follows the same path, then validates the
 * definition.
 */
#include "chiplets/arith/modexp_chiplet.h"

#include <utility>

#include "chiplets/arith/exp_form.h"

namespace morvat {

Status check_modexp_layout(std::span<const ColumnType> declared, const ModexpColumnTypes& expected) {
  bool same = declared.size() == expected.types.size();
  // The sizes are compared first, so expected.types is never read past its end.
  for (size_t i = 0; same && i < declared.size(); ++i) same = column_type_code(declared[i]) == expected.types[i];
  if (!same) return ProverError::protocol("modexp_chiplet", "physical layout diverged from the circuit declaration");
  return {};
}

Result<ModexpChiplet> ModexpChiplet::create() {
  Result<B128> g = exp_form_generator();
  if (!g.ok()) return std::move(g).error();
  ModexpChiplet chiplet;
  chiplet.generator = *g;
  chiplet.powers = exp_form_powers(chiplet.generator);
  chiplet.column_types = modexp_column_layout();

  Result<ModexpCircuit> built = circuit(chiplet.powers, chiplet.generator);
  if (!built.ok()) return std::move(built).error();
  // Must come before the move below, which takes the definition being compared here.
  if (Status s = check_modexp_layout(built->circuit.definition.column_layout, chiplet.column_types); !s.ok())
    return std::move(s).error();

  chiplet.chiplet_circuit = std::move(built->circuit);
  chiplet.layout = built->layout;
  return chiplet;
}

std::optional<ChipletDef> modexp_def_factory() {
  Result<ModexpChiplet> chiplet = ModexpChiplet::create();
  if (!chiplet.ok()) return std::nullopt;
  Result<ChipletDef> def = ChipletDef::validate(std::move(chiplet->chiplet_circuit.definition));
  if (!def.ok()) return std::nullopt;
  return std::move(def).value();
}

}  // namespace morvat
