#pragma once
// What every record shares: the error of a stored value that does not fit,
// and the general loader. The records live by stage in models_shots.hpp,
// models_variant.hpp and models_edl.hpp; the closed vocabularies in
// models_vocab.hpp, the output aspects in models_aspects.hpp.
//
// Records are plain structs with public fields in their JSON key order.
// Records that cannot exist without some fields take those in their
// constructor; the others are aggregates (designated initializers work).
// Every record compares field by field with ==. Derived values are methods
// and never written.
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace plinvar::models {

namespace detail {
struct Access;  // the loaders build records field by field through this
}

// A stored value that does not fit its record: a missing required field, a
// key that names no field (strict loaders), or a value of the wrong JSON
// type. `where` is the path of the record ("EDL.timeline[2]"), `field` the
// offending key.
struct LoadError : error::Error {
    LoadError(std::string where, std::string field, const std::string& problem);
    std::string where;
    std::string field;
};

// Each record type has an overload of
//     json::Value to_dict(const R&);
// giving its map form: every field in declaration order under its own name,
// nested records as objects. Copies everything; changing the map leaves the
// record alone.
//
// The general loader: builds R from the members of `data` that name its
// fields and ignores other keys; missing keys give defaults, missing
// required fields fail naming them; null gives no record. Stored values must
// have the field's JSON type (an integer is accepted for a real); null is
// accepted only in optional fields. Throws LoadError.
template <class R>
std::optional<R> _from_dict(const json::Value& data);

}  // namespace plinvar::models
