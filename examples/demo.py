"""The package's main road, run locally with no server."""
from kelvaracore.tuneglyphs import ConfType, KVREnvironment


def main():
    for env in KVREnvironment:
        kinds = ", ".join(c.name_to_lower() for c in env.supported_conf_types())
        print(f"{env.name_to_lower():>5} environment supports: {kinds}")
    print("core configuration kind:", ConfType(1))


if __name__ == "__main__":
    main()
