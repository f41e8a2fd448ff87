// Fuzz target: the log posterior with its gradient and Hessian
// (logpostgrad_), on right-censored rows and, now and then, with late
// entry, a background hazard and weights.
//
// A fuzzed model with its penalties (fuzz_model.h), coefficients and
// penalty parameters (moderate, or any double when wild), with or without
// the Hessian.  Checks, besides the absence of any sanitizer report:
//  - data outside the model's domain (sizes or bins outside the arrays, an
//    event code other than 0/1, a width or floor that is not positive and
//    finite, an entry bin outside 0..binidx, a background hazard that is
//    negative or not finite, a weight that is not positive and finite) give
//    a NaN value with the gradient and Hessian unwritten;
//  - otherwise the value is, bit for bit, logpost_dense() of the same table
//    (NaN matching NaN), with and without the Hessian; the gradient is the
//    same bits whether the Hessian is asked for or not; the Hessian is
//    symmetric bit for bit (NaN matching NaN); a Hessian not asked for is
//    not touched;
//  - no input array is changed.
#include <cstdint>
#include <vector>

#include "fuzz_model.h"
#include "quorvane.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using qvfuzz::Buffer;
    using qvfuzz::extent;
    qvfuzz::Input in(data, size);
    // awkward values now and then, and the rows' extensions
    const bool wild = in.integer(0, 3) == 3, rows = in.flag();
    const qvfuzz::Model m = qvfuzz::model(in, wild, true, rows);
    const long long npar = m.npar() > 0 ? m.npar() : 0;
    Buffer<double> coef(extent(npar));
    for (std::size_t j = 0; j < coef.size(); ++j) coef[j] = wild ? in.value() : in.tame(-1.5, 1.5);
    const long long jc = m.jcure > 0 ? m.jcure : 0, jl = m.jlat > 0 ? m.jlat : 0;
    Buffer<double> tauphi(1), taucure(extent(jc)), taulat(extent(jl));
    for (Buffer<double> *t : {&tauphi, &taucure, &taulat})
        for (std::size_t j = 0; j < t->size(); ++j)
            (*t)[j] = wild ? in.value() : in.moderate(0.0, 10.0);
    const double *phi = coef.data(), *beta = phi + (m.nphi > 0 ? m.nphi : 0);
    const double *gamma = beta + (m.nbeta > 0 ? m.nbeta : 0);
    const double *acure = gamma + (m.ngamma > 0 ? m.ngamma : 0);
    const double *alat = acure + (m.nacure > 0 ? m.nacure : 0);
    const auto obsint0 = qvfuzz::copy_of(m.obsint), msizes0 = qvfuzz::copy_of(m.msizes);
    const auto mreals0 = qvfuzz::copy_of(m.mreals), obsreal0 = qvfuzz::copy_of(m.obsreal);
    const auto bobs0 = qvfuzz::copy_of(m.bobs), coef0 = qvfuzz::copy_of(coef);

    // the gradient alone (a Hessian of one cell, not touched), then with the Hessian
    Buffer<double> g1(extent(npar)), g2(extent(npar)), h1(1), h2(extent(npar * npar));
    for (Buffer<double> *b : {&g1, &g2, &h1, &h2}) qvfuzz::fill_sentinel(*b);
    double v1 = qvfuzz::sentinel(), v2 = qvfuzz::sentinel();
    const int no = 0, yes = 1;
    qvfuzz::call_model(logpostgrad_, m, phi, beta, gamma, acure, alat, tauphi.data(),
                       taucure.data(), taulat.data(), &no, &v1, g1.data(), h1.data());
    qvfuzz::call_model(logpostgrad_, m, phi, beta, gamma, acure, alat, tauphi.data(),
                       taucure.data(), taulat.data(), &yes, &v2, g2.data(), h2.data());
    QVF_CHECK(qvfuzz::same_block(m.obsint, obsint0) && qvfuzz::same_block(m.msizes, msizes0));
    QVF_CHECK(qvfuzz::same_block(m.mreals, mreals0) && qvfuzz::same_block(m.obsreal, obsreal0));
    QVF_CHECK(qvfuzz::same_block(m.bobs, bobs0) && qvfuzz::same_block(coef, coef0));
    QVF_CHECK(qvfuzz::all_sentinel(h1));

    if (!m.valid()) {
        QVF_CHECK(std::isnan(v1) && !qvfuzz::same_bits(v1, qvfuzz::sentinel()));
        QVF_CHECK(std::isnan(v2) && !qvfuzz::same_bits(v2, qvfuzz::sentinel()));
        QVF_CHECK(qvfuzz::all_sentinel(g1) && qvfuzz::all_sentinel(g2) && qvfuzz::all_sentinel(h2));
        return 0;
    }
    const qv::ModelData d = qvfuzz::model_data(m);
    qv::ModelParams p;
    p.phi = phi; p.beta = beta; p.gamma = gamma; p.acure = acure; p.alat = alat;
    p.tauphi = tauphi[0]; p.taucure = taucure.data(); p.taulat = taulat.data();
    qv::LogpostWork w(d);
    const double want = qv::logpost_dense(d, p, w);
    QVF_CHECK(qvfuzz::same(v1, want) && qvfuzz::same(v2, want));
    for (long long j = 0; j < npar; ++j) QVF_CHECK(qvfuzz::same(g1[j], g2[j]));
    for (long long j = 0; j < npar; ++j)
        for (long long k = 0; k < j; ++k)
            QVF_CHECK(qvfuzz::same(h2[j + k * npar], h2[k + j * npar]));
    return 0;
}
