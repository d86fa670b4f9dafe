"""The local file module as it loads: its three classes in order, the shared
logger, the kinds, declared types and defaults of every operation, and what
loading it leaves unimported."""
import inspect
import logging

import pytest

import kelvaracore.homeshelf as homeshelf_module
from kelvaracore.homeshelf import Homeshelf, HomeshelfReadStats, LeafbookFile

STATIC = {"is_zip_file", "can_app_open", "load_non_csv", "is_cloud_file", "get_file_status", "get_full_path",
          "extract_zip", "create_folder", "_is_hidden", "_has_file_extension", "_is_directory"}

MEMBERS = [
    ("_get_leafbook_file_read_stats", "(self, file_path: 'str') -> 'HomeshelfReadStats'"),
    ("_get_xlsx_file_read_stats", "(self, file_path: 'str') -> 'HomeshelfReadStats'"),
    ("is_binary_string", "(self, input_bytes: 'bytes') -> 'bool'"),
    ("is_zip_file", "(file_path: 'str') -> 'bool'"),
    ("can_app_open", "(path: 'Optional[str]') -> 'bool'"),
    ("_make_text_pretty", "(self, file_path: 'str', preview_text: 'str') -> 'str'"),
    ("_get_any_file_read_stats", "(self, file_path: 'str') -> 'HomeshelfReadStats'"),
    ("get_file_read_stats", "(self, file_path: 'str') -> 'Optional[HomeshelfReadStats]'"),
    ("_get_directory_read_stats", "(self, path: 'str') -> 'Optional[HomeshelfReadStats]'"),
    ("_get_file_read_stats", "(self, file_path: 'str') -> 'HomeshelfReadStats'"),
    ("_detect_encoding",
     "(self, bytes_top: 'bytes', bytes_bottom: 'Optional[bytes]' = None) -> 'Tuple[str, float]'"),
    ("_load_bottom", "(self, file_name: 'str', encoding: 'str', samples: 'int', "
                     "estimated_row_count: 'Optional[int]' = 0) -> 'pd.DataFrame'"),
    ("_load_random", "(self, file_name: 'str', encoding: 'str', samples: 'int', "
                     "estimated_row_count: 'Optional[int]' = 0) -> 'pd.DataFrame'"),
    ("load_csv", "(self, file_path: 'str', sampling_settings: 'SamplingSettings', "
                 "encoding: 'Optional[str]' = None, estimated_row_count: 'Optional[int]' = None) -> 'pd.DataFrame'"),
    ("_detect_encoding_from_path", "(self, file_path: 'str') -> 'str'"),
    ("_load_csv", "(self, file_path: 'str', sampling_settings: 'SamplingSettings', encoding: 'str', "
                  "estimated_row_count: 'Optional[int]') -> 'pd.DataFrame'"),
    ("load_non_csv", "(file_name: 'str') -> 'pd.DataFrame'"),
    ("is_cloud_file", "(path: 'str') -> 'bool'"),
    ("get_file_status", "(file_path: 'str', recursive: 'bool', is_top_level=True, exclude_hidden: 'bool' = False, "
                        "exclude_with_no_extension: 'bool' = False) -> 'List[FileStatus]'"),
    ("get_full_path", "(file_name_or_path: 'str', parent_dir: 'str') -> 'str'"),
    ("extract_zip", "(input_zip, ignored_files: 'Optional[list]' = None) -> 'dict'"),
    ("create_folder", "(full_path: 'str')"),
    ("_is_hidden", "(path: 'str') -> 'bool'"),
    ("_has_file_extension", "(path: 'str') -> 'bool'"),
    ("delete_keys", "(self, keys: 'List[str]', delete_sub_keys: 'bool' = False)"),
    ("_delete_directory", "(self, key: 'str', delete_sub_keys: 'bool' = False)"),
    ("_delete_file", "(self, key: 'str')"),
    ("_is_directory", "(key: 'str') -> 'bool'"),
]


def test_classes_in_order_without_bases():
    names = [n for n in vars(homeshelf_module) if n in ("HomeshelfReadStats", "LeafbookFile", "Homeshelf")]
    assert names == ["HomeshelfReadStats", "LeafbookFile", "Homeshelf"]
    for cls in (HomeshelfReadStats, LeafbookFile, Homeshelf):
        assert cls.__bases__ == (object,) and cls.__module__ == "kelvaracore.homeshelf"


def test_members_kinds_and_declarations():
    own = [n for n in vars(Homeshelf) if not n.startswith("__")]
    assert own == ["logger"] + [name for name, _ in MEMBERS]
    for name, signature in MEMBERS:
        raw = vars(Homeshelf)[name]
        assert isinstance(raw, staticmethod) == (name in STATIC), name
        assert str(inspect.signature(getattr(Homeshelf, name))) == signature
    assert str(inspect.signature(HomeshelfReadStats)) == (
        "(file_size: 'int', estimated_rows: 'Optional[int]', estimated_sec_to_process_1_mb: 'float', "
        "encoding: 'str', encoding_confidence: 'float', preview_text: 'Optional[str]' = None, "
        "preview_df: 'Optional[pd.DataFrame]' = None)")
    assert str(inspect.signature(LeafbookFile.save_leafbook_file)) == (
        "(path: 'str', leafbook_data_json: 'str', original_df_str_io: 'Optional[StringIO]' = None, "
        "present_df_str_io: 'Optional[StringIO]' = None)")
    assert str(inspect.signature(LeafbookFile.read_leafbook_file)) == (
        "(path: 'str', preview_only=False) -> 'LeafbookFile'")


def test_instances_and_the_shared_logger():
    a, b = Homeshelf(), Homeshelf()
    assert vars(a) == {} and a.logger is b.logger is Homeshelf.logger is logging.getLogger("kelvara.core")
    with pytest.raises(TypeError):
        Homeshelf(1)


def test_loading_leaves_heavy_packages_for_later(run_py):
    out = run_py("""
        import sys
        import kelvaracore.homeshelf as m
        print(sorted(n for n in ("chardet", "openpyxl", "packaging", "kelvaracore.util") if n in sys.modules))
        print(m.FileStatus.__module__, m.SamplingSettings.__module__, m.Baseglyphs.__name__, m.pd.__name__)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["[]", "kelvaracore.api_def kelvaracore.sampling Baseglyphs pandas"]
