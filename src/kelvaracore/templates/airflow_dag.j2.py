"""A workflow of the Kelvara AI platform: each task runs its script (the task
name with ".py" or ".sh", in this folder) on a worker of its own.

The DAG id is made of the user and the DAG key that this file's folder names
(<repository>/<user>/<dag_key>/). The run parameters let a run choose the
worker's size, image, secrets and environment.
"""
import datetime

import kelvaracore as kvr
from airflow.providers.standard.operators.python import PythonOperator
from airflow.sdk import DAG

DAG_KEY = {{ dag_key|tojson }}
TASKS = {{ task_list|tojson }}

dag_key, username = kvr.workflows.get_dag_info(__file__)

with DAG(
    dag_id=f"{username}_{dag_key}",
    schedule={% if schedule_interval is none %}None{% else %}{{ schedule_interval|tojson }}{% endif %},
    start_date=datetime.datetime({{ start_date }}),
    default_args={"retries": {{ retries|int }}},
    params=kvr.workflows.get_airflow_params(),
    catchup=False,
    tags=[DAG_KEY],
):
    # Every task is made before any is named, so a task's name never hides
    # what the others need.
    _tasks = [PythonOperator(task_id=name, python_callable=kvr.workflows.run_airflow_task) for name in TASKS]
    {{ task_list|join(", ") }}, = _tasks

    {{ dag_flow }}

