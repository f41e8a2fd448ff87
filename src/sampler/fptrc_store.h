// Storage for the arguments of the sampler's routines, for C++ callers (the
// native tests, the benchmarks, the fuzz targets, the long-run driver): one
// member per argument, named as the argument, generated from the argument
// tables of quorvane.h, so that no caller writes the list again.  A caller
// sets the members it needs (scalars by value, arrays as containers), sizes
// the outputs with size_chains(), and calls call_fptrc() or call_fptrcseg().
// Any struct whose members are named as the arguments serves, or two: one
// with the inputs and one with the outputs.
//
// Array members are of the container template A (std::vector by default;
// the fuzz targets use guarded buffers) and scalar members of S (the value
// itself by default).  ptr_of() gives the pointer that the routine takes: it
// is found by argument-dependent lookup, so a container of another namespace
// brings its own.
#ifndef QUORVANE_SAMPLER_FPTRC_STORE_H
#define QUORVANE_SAMPLER_FPTRC_STORE_H

#include <cstddef>
#include <type_traits>
#include <vector>

#include "quorvane.h"

namespace qv {
namespace store {

template <class T>
using Value = T;
template <class T>
using Vector = std::vector<T>;

template <class T>
T *ptr_of(T &v) {
    return &v;
}
template <class T>
T *ptr_of(std::vector<T> &v) {
    return v.data();
}

#define QV_STORE_KIND_SCALAR S
#define QV_STORE_KIND_ARRAY A
#define QV_STORE_MEMBER(type, name, kind) QV_STORE_KIND_##kind<std::remove_const_t<type>> name
#define QV_STORE_PASS(type, name, kind) ptr_of(s.name)
#define QV_STORE_PASS2(type, name, kind) ptr_of(side<type>(in, out).name)

// Every argument of fptrc_ and fptrcplain_.
template <template <class> class A = Vector, template <class> class S = Value>
struct Fptrc {
    QV_FPTRC_ARGS(QV_STORE_MEMBER, QV_SEMICOLON);
};

// Every argument of fptrcseg_.
template <template <class> class A = Vector, template <class> class S = Value>
struct Fptrcseg {
    QV_FPTRCSEG_ARGS(QV_STORE_MEMBER, QV_SEMICOLON);
};

using FptrcRoutine = void (*)(QV_FPTRC_ARGS(QV_DECLARE_ARG, QV_COMMA));

template <class Store>
void call_fptrc(FptrcRoutine routine, Store &s) {
    routine(QV_FPTRC_ARGS(QV_STORE_PASS, QV_COMMA));
}

// The inputs (the const arguments) from `in`, the outputs from `out`.
template <class T, class In, class Out>
decltype(auto) side(In &in, Out &out) {
    if constexpr (std::is_const_v<T>)
        return (in);
    else
        return (out);
}

template <class In, class Out>
void call_fptrc(FptrcRoutine routine, In &in, Out &out) {
    routine(QV_FPTRC_ARGS(QV_STORE_PASS2, QV_COMMA));
}

template <class Store>
void call_fptrcseg(Store &s) {
    fptrcseg_(QV_FPTRCSEG_ARGS(QV_STORE_PASS, QV_COMMA));
}

#undef QV_STORE_PASS
#undef QV_STORE_PASS2
#undef QV_STORE_MEMBER

// Sizes fptrc_'s output chains (std::vector members) for niter iterations,
// every element set to `fill`.
template <class Store>
void size_chains(Store &s, double fill = 0.0, int acceptfill = 0) {
    const std::size_t n = s.niter > 0 ? static_cast<std::size_t>(s.niter) : 0;
    const std::size_t n1 = n + 1;  // the penalty chains' first column holds the initial values
    auto sz = [](int k) { return k > 0 ? static_cast<std::size_t>(k) : 0; };
    s.phichain.assign(sz(s.nphi) * n, fill);
    s.tauphichain.assign(n1, fill);
    s.deltaphichain.assign(n1, fill);
    s.betachain.assign(sz(s.nbeta) * n, fill);
    s.acurechain.assign(sz(s.nacure) * n, fill);
    s.taucurechain.assign(sz(s.jcure) * n1, fill);
    s.deltacurechain.assign(sz(s.jcure) * n1, fill);
    s.gammachain.assign(sz(s.ngamma) * n, fill);
    s.alatchain.assign(sz(s.nalat) * n, fill);
    s.taulatchain.assign(sz(s.jlat) * n1, fill);
    s.deltalatchain.assign(sz(s.jlat) * n1, fill);
    s.acceptchain.assign(3 * n, acceptfill);
}

}  // namespace store
}  // namespace qv

#endif
