/*
 * Lists the shape functions in OscShape order, as oscShape indexes them.
 */
#include "dsp/osc_shapes.h"

namespace qm {

const OscShapeFunction oscShapeFunctions[kOscShapeCount] = {
    shapeSilence, shapeSine, shapeSaw, shapeSquare, shapeNoise, shapeTriangle,
};

}  // namespace qm
