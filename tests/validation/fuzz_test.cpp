// Thousands of bent EDLs and manifests: whatever the loaders accept, the
// validator reports on and never throws for.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "fixture.hpp"
#include "model/models.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"

namespace plinvar::validate {
namespace {

using json::Value;

// A rich starting point: every part of the record holds something.
Value rich_edl() {
    // bend() can only reach nodes that exist in the JSON, so optional parts are filled in here to
    // put them within its reach.
    auto e = testing::edl();
    e.timeline[1].transition_in = {"dissolve", 0.4};
    e.timeline[2].reframe.avoid_boxes = {{0.1, 0.1, 0.3, 0.3}};
    // Clip 2 plays from 6.0 to 9.0, so this patch has the same box and span as the area that clip
    // must avoid. Bending either one upsets the match.
    e.overlays.push_back(models::Overlay("censor_patch", 6.0, 9.0));
    e.overlays.back().box = std::vector<double>{0.1, 0.1, 0.3, 0.3};
    e.captions.push_back(models::Caption("hello", 0.0, 2.0));
    e.music.path = "m.mp3";
    e.music.license_id = "L1";
    e.provenance = {{"clone_exact", false}};
    return e.to_dict();
}

Value rich_manifest() {
    auto m = testing::manifest();
    m.shots[0].has_speech = true;
    // Clip 0 uses 0.5 to 3.5 of this shot, so both words are cut through: the first spans the in
    // point (0.4 to 0.9) and the second the out point (1.0 to 3.6).
    m.shots[0].words = {models::Word("hi", 0.4, 0.9), models::Word("there", 1.0, 3.6)};
    m.shots[1].cn_elements = {"qr_code", "cn_text_on_pack"};
    // Boxes pair with cn_elements by position, so dropping or duplicating an entry in one list
    // makes the two lengths differ.
    m.shots[1].cn_element_boxes = {{0.1, 0.1, 0.3, 0.3}, {0.5, 0.5, 0.9, 0.9}};
    m.shots[2].similar_to = {"S001"};
    m.shots[3].is_still = true;
    m.shots[3].defects = {"blur"};
    return m.to_dict();
}

// Source of the random damage. Every choice draws from the one generator, so a fixed seed repeats
// the same run on the same standard library, and adding or removing a draw shifts all the rounds
// after it.
struct Bender {
    std::mt19937 rng;
    explicit Bender(unsigned seed) : rng(seed) {}

    // Gives 0 to n - 1, so n must be at least 1; callers check for empty containers before passing
    // a size.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    double number() {
        static const double pool[] = {0.0,
                                      -0.0,
                                      -1.0,
                                      0.5,
                                      1.0,
                                      2.5,
                                      1e308,
                                      -1e308,
                                      1e-9,
                                      3.0,
                                      30.0,
                                      99.0,
                                      std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity()};
        // One draw in three is an ordinary number between -50 and 50, the rest come from the
        // awkward values above. The 15 must equal the length of the pool: a larger number would
        // read past its end.
        return pick(3) == 0 ? std::uniform_real_distribution<double>(-50, 50)(rng) : pool[pick(15)];
    }

    // Gives a value of a freely chosen JSON kind, for fields that should meet the wrong type. The
    // default case handles 11, so floating numbers come up twice as often as any other single
    // kind.
    Value any() {
        switch (pick(12)) {
            case 0:
                return nullptr;
            case 1:
                return pick(2) == 0;
            case 2:
                return number();
            case 3:
                return pick(200) - 100;
            case 4:
                return "";
            case 5:
                // Mixes words the records really use with bytes that are not valid UTF-8,
                // non-ASCII text and a lone space. The 9 must match the length of the list.
                return std::vector<std::string>{"S001",     "hook", "cut", "censor_patch", "qr_code", "9:16",
                                                "\xff\xfe", "中文", " "}[pick(9)];
            case 6:
                return Value::array();
            case 7:
                return Value::object();
            case 8: {
                Value a = Value::array();
                int n = pick(6);
                // Up to five numbers, so a box or focus list may come out too short, right or too
                // long.
                for (int i = 0; i < n; ++i) a.push_back(number());
                return a;
            }
            case 9: {
                // Zero to two lists of four numbers each, which has the shape of a box list with
                // wild coordinates.
                Value a = Value::array();
                int n = pick(3);
                for (int i = 0; i < n; ++i) a.push_back(Value::array({number(), number(), number(), number()}));
                return a;
            }
            case 10:
                return Value{{"role", "proof"}};
            default:
                return number();
        }
    }

    // A value of the same JSON kind as `v` most of the time, so that many
    // bent records still load.
    Value like(const Value& v) {
        if (pick(3) == 0) return any();
        if (v.is_number_float()) return number();
        if (v.is_number_integer()) return pick(2000) - 1000;
        if (v.is_string()) return any().is_string() ? any() : Value("x");
        if (v.is_array()) {
            Value a = Value::array();
            int n = pick(6);
            // Builds a new list of zero to five entries modelled on randomly chosen old ones, so
            // the entry kind mostly survives while the length changes. An empty list offers no
            // model and gets plain numbers.
            for (int i = 0; i < n; ++i) a.push_back(v.empty() ? Value(number()) : like(v[pick(v.size())]));
            return a;
        }
        // Null, booleans and objects end here and may turn into any kind.
        return any();
    }

    // Replaces, drops or duplicates one node somewhere below `v`.
    void bend(Value& v, int depth = 0) {
        // At depth 0 a non-empty container is always entered, so the whole record is not swapped
        // out at once. Further down, one visit in four stops early and replaces the complete
        // subtree.
        if ((v.is_object() || v.is_array()) && !v.empty() && (depth == 0 || pick(4) != 0)) {
            if (v.is_object()) {
                auto it = std::next(v.begin(), pick(v.size()));
                // One time in fifteen the chosen key is removed, which exercises the loaders'
                // handling of absent fields.
                if (pick(15) == 0) {
                    v.erase(it.key());
                    return;
                }
                bend(*it, depth + 1);
            } else {
                size_t i = pick(v.size());
                // A repeated entry, such as a second clip with the same index, is appended at the
                // end of the list.
                if (pick(12) == 0) {
                    v.push_back(v[i]);
                    return;
                }
                bend(v[i], depth + 1);
            }
            return;
        }
        // Reached for a scalar, an empty container or a descent that stopped early.
        v = like(v);
    }
};

TEST(Fuzz, BentRecordsNeverThrow) {
    const Value edl0 = rich_edl();
    const Value man0 = rich_manifest();
    Bender b(20261214);
    int loaded = 0;
    const int rounds = 4000;
    for (int round = 0; round < rounds; ++round) {
        Value ed = edl0, md = man0;
        int n = 1 + b.pick(4);
        // One to four bends per round, of which about one in four hits the manifest and the others
        // the EDL.
        for (int i = 0; i < n; ++i) b.bend(b.pick(4) == 0 ? md : ed);
        std::optional<models::EDL> edl;
        std::optional<models::ShotManifest> man;
        // LoadError is the one accepted way to refuse a record. Any other exception from the
        // loaders leaves the test body and fails it.
        try {
            edl = models::EDL::from_dict(ed);
            man = models::ShotManifest::from_dict(md);
        } catch (const models::LoadError&) {
            continue;
        }
        ++loaded;
        Options opt;
        if (b.pick(2)) opt.licensed_music = std::set<std::string>{"L1"};
        // Half the rounds set beats: either a value of any kind, or a list whose first entry is
        // well formed, so that the code behind a valid beat is reached too.
        if (b.pick(2)) opt.template_beats = b.pick(2) ? b.any() : Value::array({Value{{"role", "proof"}}, b.any()});
        // Taken before validating, since repairs are written into the EDL passed in and the run
        // without autofix needs the bent original.
        models::EDL copy = *edl;
        try {
            validate(*edl, *man, opt);
            validate(*edl, *man, opt);  // the repaired edit once more
            opt.autofix = false;
            validate(copy, *man, opt);
        } catch (const std::exception& e) {
            // The first failure ends the test and prints the bent EDL; the round number with the
            // fixed seed leads back to the manifest and options.
            ADD_FAILURE() << "round " << round << ": " << e.what() << "\n" << json::to_text(ed);
            return;
        }
    }
    // With 4000 rounds, more than 666 must load. Without this floor, stricter loaders could refuse
    // nearly everything and the test would still pass.
    EXPECT_GT(loaded, rounds / 6);  // the bending must reach the validator
}

}  // namespace
}  // namespace plinvar::validate
