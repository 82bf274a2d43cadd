"""Engine classes for `qen-service --classes service_classes:NAME` in the tests."""

from qen_engine.samples import make_sample_engine


def customers_only(store):
    """The sample Customer class alone, on `store`, as a deployer's callable would give."""
    return {"customer": make_sample_engine("customers", store=store, seed=False)
            .classes["customer"]}
